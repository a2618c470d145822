// The commands and the dialects without a socket: every line byte for byte, per
// command and per dialect, and what a server's answer to "sysinfo" makes of the
// rest: the dialect, what the user is told, and the lines that follow.
#include "adjustmentfixtures.h"
#include "hyperioncommands.h"
#include "hyperiondialect.h"
#include "hyperionhandshake.h"

#include <QtTest>

using HyperionDialects::Dialect;

namespace {

// Sets the three colours and leaves each other field at its default, so the classic row has one
// kind of adjustment to send. The row "colours red, green, blue, priority" expects one command
// holding all three keys in that order.
LedAdjustments colours()
{
    LedAdjustments a;
    a.red = Triple{255, 10, 0};
    a.green = Triple{75, 210, 0};
    a.blue = Triple{0, 10, 160};
    return a;
}

// The adjustments as the dialect's row sends them; "in the picture" when the picture
// carries them instead, "waits" when it sends none yet.
QList<QByteArray> adjustmentsIn(Dialect dialect, const LedAdjustments &a, int priority = 100)
{
    // Nothing is sent here: the result is either the real command lines or a marker text saying
    // why there are none. The markers keep "nothing to send" (an empty list) apart from "not sent
    // in this dialect", which a bare empty list would blur.
    const HyperionDialects::Row &row = HyperionDialects::row(dialect);
    // Asked before the function is looked at, so a row that adjusts the picture and also has a
    // function to send commands gets its own marker. No expected value contains that marker, so
    // such a row fails the test.
    if (row.adjustsPicture)
        return row.adjustments ? QList<QByteArray>{"in the picture, and commands"} : QList<QByteArray>{"in the picture"};
    // Must come before the call below, which needs a function to call. An unknown dialect has
    // none, which is how the adjustments are held back until the server has been identified.
    if (!row.adjustments)
        return {"waits"};
    return row.adjustments(a, priority);
}

// The client's log lines while it lives (its category only).
class ClientLog
{
public:
    // The instance is set before the handler goes in, so the first message already finds it. Keep
    // one ClientLog alive at a time: a second would take over _instance, and its end would leave
    // the first without any lines.
    ClientLog()
    {
        _instance = this;
        _previous = qInstallMessageHandler(&ClientLog::handle);
    }
    ~ClientLog()
    {
        // The old handler goes back first. With _instance cleared first, a message arriving in
        // between would reach handle() with no instance and be dropped, as both of its branches
        // need one.
        qInstallMessageHandler(_previous);
        _instance = nullptr;
    }
    ClientLog(const ClientLog &) = delete;
    ClientLog &operator=(const ClientLog &) = delete;

    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        // Lines of the client's category are kept and not passed on; the rest goes to the handler
        // that was there before, so QtTest still sees warnings from elsewhere. The match is on the
        // whole category name, so a subcategory would not count.
        if (_instance && context.category && qstrcmp(context.category, "lumavane.client") == 0)
            _instance->lines << text;
        else if (_instance && _instance->_previous)
            _instance->_previous(type, context, text);
    }

    // A Qt message handler is a plain function without a user pointer, so the static handle() can
    // reach the object only through a static member.
    static inline ClientLog *_instance = nullptr;
    QtMessageHandler _previous = nullptr;
};

QByteArray imageIn(Dialect dialect, int priority, int width, int height, const QByteArray &base64)
{
    // Whether the source is named comes from the dialect's row and not from the caller, so the
    // image rows check the table and the command builder together.
    return HyperionCommands::image(priority, width, height, base64, HyperionDialects::row(dialect).imageOrigin);
}

} // namespace

class TestCommands : public QObject
{
    Q_OBJECT

private slots:
    void command_isExactBytes_data();
    void command_isExactBytes();
    void jsonNumber_writesAsJsonDoes_data();
    void jsonNumber_writesAsJsonDoes();
    void sysinfoAnswer_settlesHowTheServerIsSpokenTo_data();
    void sysinfoAnswer_settlesHowTheServerIsSpokenTo();
};

void TestCommands::command_isExactBytes_data()
{
    // The commands are built while the table is filled, so the rows below do the real work and the
    // test function only compares two lists.
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QList<QByteArray>>("expected");

    using namespace HyperionCommands;
    // Wraps a single line in a list, so that kinds with one command and kinds with several, such
    // as classic adjustments, fit the same column.
    const auto one = [](const QByteArray &line) { return QList<QByteArray>{line}; };

    // Pictures.
    QTest::newRow("image header, classic") << one(imageHeader(100, 240, 135))
        << one("{\"command\":\"image\",\"priority\":100,\"imageheight\":135,\"imagewidth\":240,"
               "\"format\":\"auto\",\"imagedata\":\"");
    // Width is passed before height but written after it: 2, 3 becomes
    // "imageheight":3,"imagewidth":2. Unequal sides make a swap show. The header stops inside the
    // open imagedata string, so whoever uses it must add the base64 text and the closing quote,
    // brace and line feed.
    QTest::newRow("image header, with origin") << one(imageHeader(7, 2, 3, true))
        << one("{\"command\":\"image\",\"priority\":7,\"imageheight\":3,\"imagewidth\":2,"
               "\"origin\":\"Lumavane\",\"format\":\"auto\",\"imagedata\":\"");
    QTest::newRow("image, classic") << one(imageIn(Dialect::Classic, 100, 1, 1, "Zg=="))
        << one("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
               "\"format\":\"auto\",\"imagedata\":\"Zg==\"}\n");
    QTest::newRow("image, Hyperion.ng names the source") << one(imageIn(Dialect::Ng, 100, 1, 1, "Zg=="))
        << one("{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
               "\"origin\":\"Lumavane\",\"format\":\"auto\",\"imagedata\":\"Zg==\"}\n");
    // Empty image data still has to give a complete JSON line with its closing quote and brace, so
    // a server reading line by line is not left in the middle of a string.
    QTest::newRow("image, dialect not known yet: as classic") << one(imageIn(Dialect::Unknown, 100, 4, 3, ""))
        << one("{\"command\":\"image\",\"priority\":100,\"imageheight\":3,\"imagewidth\":4,"
               "\"format\":\"auto\",\"imagedata\":\"\"}\n");

    // Clear and colour: the same in every dialect.
    QTest::newRow("clear") << one(clear(100)) << one("{\"command\":\"clear\",\"priority\":100}\n");
    QTest::newRow("clear, priority 253") << one(clear(253)) << one("{\"command\":\"clear\",\"priority\":253}\n");
    // The priority is the first argument and the channels follow as red, green, blue. Three
    // different channel values make a mixed-up order visible.
    QTest::newRow("colour") << one(color(100, 255, 0, 16))
        << one("{\"color\":[255,0,16],\"command\":\"color\",\"priority\":100}\n");

    // Adjustments, per dialect.
    QTest::newRow("adjustments, classic: one command per kind, in order") << adjustmentsIn(Dialect::Classic, allAdjustments())
        << QList<QByteArray>{
               "{\"adjustment\":{\"redAdjust\":[255,10,0]},\"command\":\"adjustment\",\"priority\":100}\n",
               "{\"command\":\"temperature\",\"priority\":100,\"temperature\":{\"correctionValues\":[255,255,250]}}\n",
               "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"threshold\":[0.0025,0.005,0.01]}}\n",
               "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"luminanceGain\":1,"
               "\"luminanceMinimum\":0.01,\"saturationGain\":1}}\n"};
    // Passes priority 5 in place of the helper's default of 100, which proves that the argument
    // reaches the command.
    QTest::newRow("adjustments, classic: colours red, green, blue, priority") << adjustmentsIn(Dialect::Classic, colours(), 5)
        << one("{\"adjustment\":{\"redAdjust\":[255,10,0],\"greenAdjust\":[75,210,0],"
               "\"blueAdjust\":[0,10,160]},\"command\":\"adjustment\",\"priority\":5}\n");
    // With no option set the list is empty; a command with an empty "adjustment" object would fail
    // here.
    QTest::newRow("adjustments, classic: none") << adjustmentsIn(Dialect::Classic, {}) << QList<QByteArray>();
    // Hyperion.ng's and HyperHDR's adjustment changes the server for every source,
    // until it restarts: the picture carries the options, and no command goes.
    QTest::newRow("adjustments, Hyperion.ng: in the picture") << adjustmentsIn(Dialect::Ng, allAdjustments())
        << one("in the picture");
    QTest::newRow("adjustments, HyperHDR: in the picture") << adjustmentsIn(Dialect::HyperHdr, allAdjustments())
        << one("in the picture");
    QTest::newRow("adjustments, dialect not known yet: they wait") << adjustmentsIn(Dialect::Unknown, allAdjustments())
        << one("waits");

    // The questions at the start of a connection.
    QTest::newRow("sysinfo") << one(sysinfo()) << one("{\"command\":\"sysinfo\",\"tan\":1}\n");
    // Each question has a "tan" of its own: 1 for sysinfo, 2 for tokenRequired, 3 for login. The
    // sample sysinfo answers further down carry 1 as well, so changing a number here means
    // changing it there.
    QTest::newRow("token required?") << one(tokenRequired())
        << one("{\"command\":\"authorize\",\"subcommand\":\"tokenRequired\",\"tan\":2}\n");
    QTest::newRow("login") << one(login("s3cr3t-t0ken"))
        << one("{\"command\":\"authorize\",\"subcommand\":\"login\",\"tan\":3,\"token\":\"s3cr3t-t0ken\"}\n");
    // The token a"b\c must arrive as a\"b\\c. Unescaped, its quote would end the JSON string early
    // and the rest of the line would no longer parse.
    QTest::newRow("login, token escaped as JSON") << one(login("a\"b\\c"))
        << one("{\"command\":\"authorize\",\"subcommand\":\"login\",\"tan\":3,\"token\":\"a\\\"b\\\\c\"}\n");
}

void TestCommands::command_isExactBytes()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QList<QByteArray>, expected);
    // Compares the number of lines as well as their bytes, so a command too many or too few fails
    // too.
    QCOMPARE(lines, expected);
}

void TestCommands::jsonNumber_writesAsJsonDoes_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("integer without fraction") << 255.0 << QByteArray("255");
    QTest::newRow("zero") << 0.0 << QByteArray("0");
    QTest::newRow("negative integer") << -2.0 << QByteArray("-2");
    QTest::newRow("tenth") << 0.1 << QByteArray("0.1");
    QTest::newRow("small") << 0.0025 << QByteArray("0.0025");
    // The exponent is written with two digits. JSON allows the leading zero, so 1e-05 is a valid
    // number.
    QTest::newRow("exponent") << 1e-5 << QByteArray("1e-05");
    // Sixteen digits are what it takes for this double to read back as itself; a fixed lower
    // precision would lose the last ones.
    QTest::newRow("shortest that reads back") << 1.0 / 3 << QByteArray("0.3333333333333333");
    // Whole numbers are not written out in digits without limit: at 1e15 the exponent form is
    // expected, while 255 stays "255".
    QTest::newRow("too large to write as an integer") << 1e15 << QByteArray("1e+15");
}

void TestCommands::jsonNumber_writesAsJsonDoes()
{
    QFETCH(double, value);
    QFETCH(QByteArray, written);
    QCOMPARE(HyperionCommands::jsonNumber(value), written);
    bool ok = false;
    // Reads the expected text back, which checks the table itself: a mistyped row fails here even
    // if jsonNumber() made the same mistake. QCOMPARE allows doubles a tiny relative difference,
    // so the byte comparison above is the stricter of the two.
    QCOMPARE(written.toDouble(&ok), value);
    QVERIFY(ok);
}

void TestCommands::sysinfoAnswer_settlesHowTheServerIsSpokenTo_data()
{
    QTest::addColumn<QByteArray>("answer"); // to "sysinfo"
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<QStringList>("said"); // what the client tells the user of it
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<QList<QByteArray>>("adjustments");

    // A QByteArray, not the string builder that would still point at its parts.
    const auto answer = [](const char *server, const char *version) -> QByteArray {
        return "{\"command\":\"sysinfo\",\"info\":{\"" + QByteArray(server) + "\":{\"build\":\" ()\",\"id\":\"0000\","
            + "\"version\":\"" + version + "\"},\"system\":{\"kernelType\":\"linux\"}},\"success\":true,\"tan\":1}";
    };
    // The two expected pictures differ only in the "origin" field, which is what the dialect
    // decides about a picture.
    const QByteArray plain = "{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                             "\"format\":\"auto\",\"imagedata\":\"Zg==\"}\n";
    const QByteArray named = "{\"command\":\"image\",\"priority\":100,\"imageheight\":1,\"imagewidth\":1,"
                             "\"origin\":\"Lumavane\",\"format\":\"auto\",\"imagedata\":\"Zg==\"}\n";
    const QList<QByteArray> inPicture{"in the picture"};

    QTest::newRow("classic: does not know sysinfo")
        << QByteArray("{\"error\":\"Unknown command\",\"success\":false}") << Dialect::Classic
        << QStringList{QStringLiteral("Hyperion server does not know \"sysinfo\": speaking Hyperion classic's commands.")}
        << plain
        << QList<QByteArray>{"{\"adjustment\":{\"redAdjust\":[255,10,0]},\"command\":\"adjustment\",\"priority\":100}\n",
                             "{\"command\":\"transform\",\"priority\":100,\"transform\":{\"threshold\":[0.0025,0.005,0.01]}}\n"};
    QTest::newRow("Hyperion.ng") << answer("hyperion", "2.0.16") << Dialect::Ng
                                 << QStringList{QStringLiteral("Hyperion server: Hyperion.ng 2.0.16")} << named << inPicture;
    // Classic servers do not know "sysinfo": whoever else answers it speaks as Hyperion.ng.
    QTest::newRow("any other server that answers")
        << QByteArray("{\"command\":\"sysinfo\",\"info\":{\"system\":{}},\"success\":true,\"tan\":1}") << Dialect::Ng
        << QStringList{QStringLiteral("Hyperion server: Hyperion.ng")} << named << inPicture;
    // Every version, whatever its adjustment's keys: none is sent.
    QTest::newRow("HyperHDR 21") << answer("hyperhdr", "21.0.0.0") << Dialect::HyperHdr
                                 << QStringList{QStringLiteral("Hyperion server: HyperHDR 21.0.0.0")} << named << inPicture;
    // The version is passed on as the server wrote it, suffix included, and the suffix has no
    // influence on the dialect.
    QTest::newRow("HyperHDR 22") << answer("hyperhdr", "22.0.0.0beta2") << Dialect::HyperHdr
                                 << QStringList{QStringLiteral("Hyperion server: HyperHDR 22.0.0.0beta2")} << named
                                 << inPicture;
    // Refused for want of a login: no answer yet. Pictures go as to a classic server,
    // the adjustments wait.
    QTest::newRow("not logged in yet")
        << QByteArray("{\"command\":\"sysinfo\",\"error\":\"No Authorization\",\"success\":false,\"tan\":1}")
        << Dialect::Unknown << QStringList() << plain << QList<QByteArray>{"waits"};
}

void TestCommands::sysinfoAnswer_settlesHowTheServerIsSpokenTo()
{
    QFETCH(QByteArray, answer);
    QFETCH(Dialect, dialect);
    QFETCH(QStringList, said);
    QFETCH(QByteArray, picture);
    QFETCH(QList<QByteArray>, adjustments);

    // The handshake as the client runs it, without a socket: the questions go out,
    // the answer comes in.
    HyperionHandshake handshake([] { return true; });
    QList<QByteArray> sent;
    // Connected before start(), because the questions are emitted during that call: the check for
    // sysinfo follows at once, with no event loop in between.
    connect(&handshake, &HyperionHandshake::send, this, [&](const QByteArray &line) { sent << line; });
    // In place before the handshake starts, so it holds everything said from the first question
    // on. A failing check returns early, and the destructor still restores the message handler.
    ClientLog log;
    handshake.start();
    QVERIFY(sent.contains(HyperionCommands::sysinfo()));
    // Must be true in every row, the refusal for want of a login included: a reply that settles
    // nothing is still one the handshake has dealt with.
    QVERIFY(handshake.handle(HyperionHandshake::Reply::parse(answer)));
    // Stopped before the result is read, so the dialect has to outlast stop().
    handshake.stop();
    QCOMPARE(handshake.dialect(), dialect);
    // The whole list is compared, so one extra line in the client's category fails. The row that
    // is not logged in yet expects complete silence.
    QCOMPARE(log.lines, said);

    // What the client then sends, by the dialect it settled on.
    const HyperionDialects::Row &row = HyperionDialects::row(handshake.dialect());
    QCOMPARE(HyperionCommands::image(100, 1, 1, "Zg==", row.imageOrigin), picture);
    // Two options of different kinds: classic has to turn them into two commands, the adjustment
    // before the transform, and must send nothing for the temperature, which is not set.
    LedAdjustments redAndThreshold;
    redAndThreshold.red = Triple{255, 10, 0};
    redAndThreshold.threshold = Triple{0.0025, 0.005, 0.01};
    QCOMPARE(adjustmentsIn(row.dialect, redAndThreshold, 100), adjustments);
}

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestCommands)
#include "tst_commands.moc"
