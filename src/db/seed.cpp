#include "db/seed.h"

#include "db/encrypted_database.h"
#include "db/statements.h"

namespace quorvane {

Result<void> seed_demo_data(const Connection& db) {
  auto count = count_matters(db);
  if (!count) return count.err();
  if (*count > 0) return ok_result();

  // Each row is written on its own, in this order, so the matters list newest first as
  // "Estate of R. Vellan", "Acme — Series A", "Tallard v. Meridian".
  auto matter = insert_matter(db, "Tallard v. Meridian");
  if (!matter) return matter.err();
  for (const char* name : {"MSA.pdf", "Complaint.pdf", "Exhibits.docx"}) {
    auto document = insert_document(db, matter->id, name, std::nullopt);
    if (!document) return document.err();
  }
  auto welcome = insert_message(
      db, matter->id, "assistant",
      "Welcome to Quorvane. Add documents to this matter, then ask me anything about them in "
      "plain English. Every answer I give will cite the exact source passage.",
      {});
  if (!welcome) return welcome.err();
  for (const char* name : {"Acme \u2014 Series A", "Estate of R. Vellan"}) {
    auto other = insert_matter(db, name);
    if (!other) return other.err();
  }
  return ok_result();
}

}  // namespace quorvane
