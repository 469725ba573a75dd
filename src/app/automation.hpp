// What a test driver may feed the program when it runs with --automation (and only then):
//
//   KAVRI_AUTOMATION_DIALOG_ANSWERS  a file of queued answers for the file dialogs, one JSON value
//                                    a line (null = cancelled, "path", ["path", ...]); each open or
//                                    save dialog takes the first line instead of showing itself.
//                                    An empty or missing queue answers null.
//   KAVRI_AUTOMATION_DROP_FILE       a file holding a JSON list of paths; when it appears, the
//                                    program deletes it and raises a drop of those paths on the
//                                    window. Write it elsewhere and rename it into place.
//   KAVRI_AUTOMATION_UPDATE_SITE     an https:// address the update check and install use in place
//                                    of the built-in update site (installers are still checked
//                                    against the built-in signing key).
//   KAVRI_AUTOMATION_UPDATE_CA       a CA bundle trusted for the update site in place of the
//                                    system store.
//
// Message dialogs are answered at once in automation mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_update/update_config.hpp"

namespace kavriconverter_lib::app {

inline constexpr const char* kDialogAnswersVariable = "KAVRI_AUTOMATION_DIALOG_ANSWERS";
inline constexpr const char* kDropFileVariable = "KAVRI_AUTOMATION_DROP_FILE";
inline constexpr const char* kUpdateSiteVariable = "KAVRI_AUTOMATION_UPDATE_SITE";
inline constexpr const char* kUpdateCaVariable = "KAVRI_AUTOMATION_UPDATE_CA";

// The next queued answer as JSON text ("null" when the queue is empty or missing), removed from
// the queue file. A line that is not JSON answers null.
std::string take_dialog_answer(const std::filesystem::path& queue_file);

// The paths of a pending drop, when the drop file exists; the file is deleted. A file that is not
// a JSON list of texts is deleted and yields an empty drop.
std::optional<std::vector<std::string>> take_drop(const std::filesystem::path& drop_file);

// The file named by an environment variable, when set and not empty.
std::optional<std::filesystem::path> automation_file(const char* variable);

// `config` with the update site and CA bundle the two update variables name, where set; the
// signing key is left as it is.
app_update::UpdateConfig automation_update_config(app_update::UpdateConfig config);

}  // namespace kavriconverter_lib::app
