#pragma once
// What a service we did not write accepts, for the suite's fakes of it: each fake hands every call it
// gets to refuseUnpublishedCall first, so a call whose arguments differ in order or type from the
// interface's published form fails its test as the real service would fail it, rather than being
// read by a fake that shares the caller's mistake.
//
// The forms come from the interface's XML where Debian ships it (the desktop portals, from
// xdg-desktop-portal-dev under /usr/share/dbus-1/interfaces), and otherwise from one table in
// PublishedInterfaces.cpp that names the document each form is copied from.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantList>

namespace zxp::testing {

// The D-Bus signature of the input arguments of `member` of `interface` as published; a null string
// when the interface is not known here or names no such method (then `why` says which).
QString publishedSignature(const QString& interface, const QString& member, QString* why = nullptr);

// Answers a method call that is not as published, and returns true: InvalidArgs for arguments whose
// signature differs, UnknownMethod for a method the interface does not have. False for a call as
// published (the fake answers it) and for anything but a method call.
bool refuseUnpublishedCall(const QDBusMessage& message, const QDBusConnection& connection);

// The signature `arguments` travel with when a fake sends them itself (a tray host calling a menu).
QString signatureOf(const QVariantList& arguments);

} // namespace zxp::testing
