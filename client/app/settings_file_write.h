#pragma once
// Writes of a settings file that never leave it cut short. The settings library writes a file
// whole beside the one it replaces and renames it into place, but takes last bytes that the
// disk took only in part (the disk filled up during the write) for written: the file renamed
// into place is cut short, the one it replaced is gone, the write is reported as done, and the
// library's copy no longer marks the lost values as unwritten.

#include <QSettings>

namespace vorna::app {

// Writes the pending changes of the file `handle` keeps first (its own file, not the fall-back
// files) now, and gives the library's status for that file alone. A file the write left cut
// short is never left in place: the file it replaced is put back (no file is left where there
// was none) and the status is AccessError; the changes then stay pending in `handle` for a
// later write, unless `keepChanges` is false. The file is put back from a second name for it
// (a hard link, which needs no room) made before the write: a process killed during the write
// leaves that name beside the file, and a later write removes it. Writes of one folder's files
// by this function take turns across processes. Before its write, each stamps the file a
// millisecond before its own stamp, so that the library reads it again under its lock and takes
// in what another process wrote: the library takes a file of the size and stamp it last saw for
// the text it holds, and it may have looked at them after reading an older text. A write with
// nothing to write leaves the stamp as it was. `handle` has no group open.
QSettings::Status writeSettingsFileWhole(QSettings& handle, bool keepChanges = true);

// A settings handle whose own file is written only as writeSettingsFileWhole writes it, also
// where the library writes on its own: at the turn of the event loop after a change, and when
// the handle goes. Changes the disk cannot take when the handle goes are dropped, and the file
// stays as it was. After a write that failed, the event loop writes no more; the next write
// asked for, or the handle's end, takes the changes.
class WholeFileSettings : public QSettings {
public:
    using QSettings::QSettings;
    ~WholeFileSettings() override;
    WholeFileSettings(const WholeFileSettings&) = delete;
    WholeFileSettings& operator=(const WholeFileSettings&) = delete;

protected:
    bool event(QEvent* event) override;
};

}  // namespace vorna::app
