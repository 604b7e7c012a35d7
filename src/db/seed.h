// Demo data for a database without any matter: three matters, three documents without a
// file, and a welcome message, so a first start shows a populated window.
//
// Threads: the start-up thread, before the connection is shared.
#pragma once

#include "common/result.h"
#include "db/database.h"

namespace quorvane {

// When "SELECT COUNT(*) FROM matters" gives 0 (or less), writes the demo rows one after
// another; otherwise writes nothing. Runs at every start, so a database whose matters were
// all deleted is seeded again.
// Errors: the library's message of the count (nothing written) or of the first failing
// insert (earlier rows stay).
Result<void> seed_demo_data(const Connection& db);

}  // namespace quorvane
