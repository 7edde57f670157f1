#pragma once
// A private copy of the system-wide settings files without the values the settings library
// cannot read, for a run in which they cannot be removed in place (a folder the process may not
// write, the system-wide one for every normal user). While it lives, the library's system-wide
// location points at it, so every handle made meanwhile reads what a repair would have left.

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace vorna::app {

class CleanedSystemCopy {
public:
    // `files`: the system-wide files to copy, relative to `systemDir`.
    CleanedSystemCopy(const QString& systemDir, const std::vector<QString>& files);
    ~CleanedSystemCopy();
    CleanedSystemCopy(const CleanedSystemCopy&) = delete;
    CleanedSystemCopy& operator=(const CleanedSystemCopy&) = delete;

    // False when the copy could not be made: the location is left as it was.
    bool isValid() const { return made_; }
    QString path() const { return made_ ? dir_->path() : QString(); }

private:
    bool copy(const QString& systemDir, const std::vector<QString>& files) const;

    std::unique_ptr<QTemporaryDir> dir_;  // made with mode 0700, removed with the object
    bool made_ = false;
};

}  // namespace vorna::app
