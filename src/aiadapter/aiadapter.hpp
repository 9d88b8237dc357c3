// The AI adapter: turns a request in natural language into a query of the store's query language
// with a large language model, and rates how likely a request is to yield a meaningful query. It
// keeps no conversation: every call carries the earlier turns and the store's event schemas.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "old/storage/store.hpp"

namespace korvala::aiadapter {

// The configured model as given on the command line ("openai-gpt-4o").
using Model = std::string;

// The speaker of a chat turn.
using Role = std::string;
inline constexpr std::string_view RoleAI = "ai";
inline constexpr std::string_view RoleHuman = "human";

struct Message {
  Role role;
  std::string content;
  friend bool operator==(const Message&, const Message&) = default;
};

using EventSchema = old::storage::EventSchema;

// Shared by all requests; every call is one request to the model, bounded by ctx.
class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<std::string> FixInvalidOstrelQuery(const Context& ctx, std::string_view query,
                                                    std::string_view prompt, const std::vector<Message>& history,
                                                    const std::vector<EventSchema>& schemas) = 0;
  virtual Result<std::string> GenerateOstrelQuery(const Context& ctx, std::string_view prompt,
                                                  const std::vector<Message>& history,
                                                  const std::vector<EventSchema>& schemas) = 0;
  // A score the model is asked to keep between 0 and 1; not checked.
  virtual Result<float> GetPlausibilityScore(const Context& ctx, std::string_view prompt,
                                             const std::vector<Message>& history,
                                             const std::vector<EventSchema>& schemas) = 0;
};

}  // namespace korvala::aiadapter
