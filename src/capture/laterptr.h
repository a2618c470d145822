#pragma once

#include <QObject>

#include <memory>

// The owner of a QObject that its owner may let go of from inside one of the
// object's own signals (a session that failed, a stream that ended): the object
// goes once control is back in the event loop, not under the signal that is still
// running. Such an object has no Qt parent; this pointer is its one owner.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

template<class T>
using LaterPtr = std::unique_ptr<T, DeleteLater>;

template<class T, class... Args>
LaterPtr<T> makeLater(Args &&...args)
{
    return LaterPtr<T>(new T(std::forward<Args>(args)...));
}

// Ends the object at once, for an owner that goes itself: no signal of the object
// is running then, and no event loop may follow (the process is ending).
template<class T>
void destroyNow(LaterPtr<T> &owner)
{
    std::unique_ptr<T>(owner.release());
}
