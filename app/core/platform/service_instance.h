#pragma once
// Tells one run of the service from the next: the socket inode of the process's listener on
// the IPC port, read from /proc/net/tcp of this network namespace. A new start of the service
// makes a new listening socket, so the text changes.
#include <QString>
#include <cstdint>

namespace torvane::app {

// The inode of the TCP listener on `port`, or the empty text when there is none or the table
// cannot be read.
QString ipcListenerInstance(uint16_t port, const QString& table = QStringLiteral("/proc/net/tcp"));

}  // namespace torvane::app
