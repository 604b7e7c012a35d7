#include "lib/export_command.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "db/statements.h"
#include "export/matter_pdf.h"
#include "lib/app.h"
#include "lib/logo.h"
#include "lib/states.h"

namespace quorvane {

namespace {

// What the export reads under the lock; used after the lock is released.
struct ExportInputs {
  std::string matter_name;
  std::vector<ConversationMessage> messages;
  bool logo_wanted = false;
};

Result<ExportInputs> read_export_inputs(DbState& state, std::string_view matter_id) {
  auto lock = state.lock();
  if (!lock) return lock.err();
  const Connection& db = lock->db();
  auto matter = select_matter_by_id(db, matter_id);
  if (!matter) return matter.err();
  if (!*matter) return fail(std::string(kMatterGoneText));
  auto messages = select_messages(db, matter_id);
  if (!messages) return messages.err();
  return ExportInputs{std::move((*matter)->name), std::move(*messages),
                      select_setting(db, "has_logo") == "true"};
}

}  // namespace

Result<void> export_matter_pdf(ShellHost& host, DbState& state, std::string_view matter_id,
                               std::string_view dest_path) {
  auto inputs = read_export_inputs(state, matter_id);
  if (!inputs) return inputs.err();

  std::optional<std::string> logo;
  if (inputs->logo_wanted) {
    auto logo_path = resolve_logo_path(host);
    if (!logo_path) return logo_path.err();
    auto bytes = read_regular_file(*logo_path, kMaxExportLogoBytes);
    if (bytes) logo = std::move(*bytes);  // a missing or unreadable logo is left out
  }

  const auto pdf = render_matter_pdf(inputs->matter_name, inputs->messages, logo);
  if (!pdf) return fail("Could not write PDF: " + pdf.error());
  // The system would stop at an embedded NUL and write a different file than the one named.
  if (dest_path.find('\0') != std::string_view::npos) {
    return fail("Could not write PDF: " + std::generic_category().message(EINVAL));
  }
  auto written = write_file_atomically(std::filesystem::path(dest_path), *pdf);
  if (!written) return fail("Could not write PDF: " + written.error());

  auto lock = state.lock();
  if (!lock) return lock.err();
  // The export has happened; an entry that cannot be recorded does not undo it.
  insert_audit_entry(lock->db(), matter_id, audit_action::kConversationExported, "local",
                     std::nullopt, inputs->matter_name)
      .ignore();
  return ok_result();
}

}  // namespace quorvane
