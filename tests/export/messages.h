// Conversation messages for the export tests: only what the layout reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/records.h"

namespace quorvane::testing {

inline ConversationMessage message(std::string role, std::string content,
                                   std::vector<Citation> citations = {}) {
  ConversationMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.citations = std::move(citations);
  return m;
}

}  // namespace quorvane::testing
