#pragma once

// Files and standard error as bytes, for the tests of what the programs write: a file read or written
// whole, and what a piece of code prints on file descriptor 2.

#include <functional>

#include <QByteArray>
#include <QString>

namespace sgpanel::test {

// The file's bytes; "<unreadable>" when it cannot be read, so that a missing file never equals an empty one.
QByteArray ReadBytes(const QString& path);
bool WriteBytes(const QString& path, const QByteArray& bytes);

// What `run` prints on stderr (file descriptor 2, where the programs' messages go). A pipe, not a file: a
// file-size limit the case sets must not cut the capture.
QByteArray Stderr(const std::function<void()>& run);

}  // namespace sgpanel::test
