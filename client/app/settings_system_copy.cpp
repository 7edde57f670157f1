#include "client/app/settings_system_copy.h"

#include <QDir>
#include <QFileInfo>

#include "client/app/settings_paths.h"
#include "client/app/settings_variant_check.h"

namespace vorna::app {

CleanedSystemCopy::CleanedSystemCopy(const QString& systemDir, const std::vector<QString>& files) {
    // Empty when the temporary folder named in the environment does not exist: the copy would
    // land in the root folder.
    const QString temporary = QDir::tempPath();
    if (temporary.isEmpty()) {
        return;
    }
    dir_ = std::make_unique<QTemporaryDir>(temporary + QStringLiteral("/vorna-settings-XXXXXX"));
    made_ = dir_->isValid() && copy(systemDir, files);
    if (made_) {
        redirectSystemScope(systemDir, dir_->path());
    }
}

CleanedSystemCopy::~CleanedSystemCopy() {
    if (made_) {
        endSystemScopeRedirect(dir_->path());
    }
}

bool CleanedSystemCopy::copy(const QString& systemDir, const std::vector<QString>& files) const {
    for (const QString& file : files) {
        const QString to = dir_->filePath(file);
        if (!QDir().mkpath(QFileInfo(to).path()) ||
            !copyWithoutUnreadableVariantLines(systemDir + '/' + file, to)) {
            return false;
        }
    }
    return true;
}

}  // namespace vorna::app
