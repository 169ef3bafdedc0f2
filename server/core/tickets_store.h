// Support tickets in the database: each user's threads with support, with one read mark per side.
// Thread-safe; keeps nothing in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/storage/database.h"

namespace tolvy::server {

// A ticket as the lists show it.
struct TicketSummary {
  int64_t id = 0;
  std::string subject;
  std::string status;   // "open", "answered" or "closed"
  bool unread = false;  // of the side that lists it
  int64_t updated_at = 0;
  std::string email;  // the user's; support's list only
};

struct TicketMessage {
  int64_t id = 0;
  std::string author;  // "user" or "admin"
  std::string body;
  int64_t created_at = 0;
};

struct Ticket {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string email;
  std::string subject;
  std::string status;
  std::optional<std::string> meta;  // the JSON text the user's program sent with it
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::vector<TicketMessage> messages;  // oldest first
};

// Support's queue: every ticket (of one status, when asked), and how many are open.
struct TicketQueue {
  std::vector<TicketSummary> tickets;
  int64_t open = 0;
};

// How a new message went.
enum class TicketWrite {
  kAdded,
  kNotFound,  // no such ticket (of that user)
  kClosed,    // the user wrote to a closed ticket
  kFull,      // the user's thread has its most messages
  kTooMany,   // the user has the most tickets open already
  kTooLarge,  // what the user's tickets hold would pass its bound
};

// A new ticket's id, or why none was made.
struct NewTicket {
  TicketWrite outcome = TicketWrite::kAdded;
  int64_t id = 0;
};

class TicketStore {
 public:
  explicit TicketStore(Database& db) : db_(db) {}

  // The user's tickets, the latest changed first.
  Result<std::vector<TicketSummary>> of_user(int64_t user_id);
  // Every user's tickets, or those of `status` when not empty, the latest changed first.
  Result<TicketQueue> queue(std::string_view status);

  // The user's ticket with its thread, its read mark cleared; none when the user has no such one.
  Result<std::optional<Ticket>> open_as_user(int64_t id, int64_t user_id);
  // Any user's ticket with its thread, support's read mark cleared.
  Result<std::optional<Ticket>> open_as_support(int64_t id);

  // A new open ticket with its first message, committed together; none when the user has
  // `max_open` tickets that are not closed, or when what the user wrote in all tickets would
  // pass `max_bytes` with it.
  Result<NewTicket> create(int64_t user_id, std::string_view subject,
                           std::optional<std::string> meta, std::string_view text, int64_t now,
                           int64_t max_open, int64_t max_bytes);

  // The user's message on their ticket: puts an answered ticket back in support's queue; a closed
  // one refuses it, as does a thread of `max_messages` already, or a message that would make what
  // the user wrote in all tickets pass `max_bytes`.
  Result<TicketWrite> add_user_message(int64_t id, int64_t user_id, std::string_view text,
                                       int64_t now, int64_t max_messages, int64_t max_bytes);
  // Support's answer on any ticket (no end to the thread), closing it when `close`.
  Result<TicketWrite> add_support_message(int64_t id, std::string_view text, bool close,
                                          int64_t now);

  // False when there is no such ticket.
  Result<bool> set_status(int64_t id, std::string_view status, int64_t now);

 private:
  Result<std::optional<Ticket>> load(int64_t id);

  Database& db_;
};

}  // namespace tolvy::server
