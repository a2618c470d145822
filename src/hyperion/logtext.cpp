#include "logtext.h"

#include <QChar>

namespace LogText {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The character that starts at `p`, and its length in bytes: a byte that does not
// start a well-formed sequence (a stray continuation byte, an overlong form, a
// surrogate, a sequence cut short) is one character of its own, U+FFFD.
char32_t decode(const uchar *p, qsizetype left, int *length)
{
    *length = 1;
    const uchar lead = p[0];
    if (lead < 0x80)
        return lead;
    int more;
    char32_t c;
    if ((lead & 0xE0) == 0xC0) {
        more = 1;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        c = lead & 0x07;
    } else {
        return kReplacement;
    }
    if (left <= more)
        return kReplacement;
    for (int i = 1; i <= more; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return kReplacement;
        c = (c << 6) | (p[i] & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return kReplacement;
    *length = 1 + more;
    return c;
}

// What one character becomes in the log.
QString shown(char32_t c, Form form)
{
    switch (c) {
    case '\n':
        return QStringLiteral("\\n");
    case '\r':
        return QStringLiteral("\\r");
    case '\t':
        return QStringLiteral("\\t");
    case '"':
    case '\\':
        if (form == Form::Quoted)
            return QString(QLatin1Char('\\')).append(QChar(char16_t(c)));
        break;
    default:
        break;
    }
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return c > 0xFFFF ? QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'))
                          : QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    default:
        return QString::fromUcs4(&c, 1);
    }
}

} // namespace

QString serverText(QByteArrayView utf8, Form form)
{
    const auto *p = reinterpret_cast<const uchar *>(utf8.data());
    const qsizetype size = utf8.size();
    QString out;
    qsizetype at = 0;
    while (at < size) {
        int length = 1;
        const QString piece = shown(decode(p + at, size - at, &length), form);
        if (out.size() + piece.size() > kServerTextChars)
            break;
        out += piece;
        at += length;
    }
    if (form == Form::Quoted)
        out = QLatin1Char('"') + out + QLatin1Char('"');
    if (at < size)
        out += QStringLiteral("… (%1 more bytes)").arg(size - at);
    return out;
}

} // namespace LogText
