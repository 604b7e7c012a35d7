// The export_matter_pdf command: one matter's conversation written as a PDF file at a path the
// user chose in the page's save dialog, recorded in the audit log.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "lib/shell_host.h"

namespace quorvane {

class DbState;

// The largest logo file the export reads; a larger one is left out like an unreadable one.
inline constexpr std::size_t kMaxExportLogoBytes = 256u << 20;

// Under the DbState lock reads the matter, its messages and the setting has_logo (the logo is
// wanted only when it is exactly "true"), then without the lock reads "logo.bin" (any read
// failure means no logo), lays the pages out, and replaces `dest_path` whole (a temporary file
// in the same folder renamed over it: a failed write leaves the old file, or none). A
// symbolic link at `dest_path` is written through: its target is replaced and the link kept.
// A FIFO, a device or any other file that is not regular is refused and left as it is. Then,
// under the lock again, appends a "conversation_exported" entry (destination "local", detail
// the matter's name); a failed insert is ignored. The destination folder is neither checked
// nor created.
// Errors: kPoisonedLockText (before reading: nothing written; after writing: the file stays,
// no audit entry); a database error's text; "That matter no longer exists."; the resolver's
// text of resolve_logo_path (only when the logo is wanted); "Could not write PDF: " + the PDF
// library's reason (nothing written) or the system's text (e.g. "not a regular file").
// Runs on a worker of the asynchronous run time; any thread.
Result<void> export_matter_pdf(ShellHost& host, DbState& state, std::string_view matter_id,
                               std::string_view dest_path);

}  // namespace quorvane
