#include "server/core/tickets_store.h"

#include <functional>

namespace tolvy::server {
namespace {

TicketSummary summary_from_row(const SqlRow& row) {
  return TicketSummary{row.integer(0),      row.text(1),    row.text(2),
                       row.integer(3) != 0, row.integer(4), {}};
}

// Whether `size` more bytes of the user's own in tickets stay within `max_bytes`; locks the
// user's row first, so that writes on any server count in turn.
Result<bool> room_in_tickets(Database& db, SqlConnection& c, int64_t user_id, int64_t size,
                             int64_t max_bytes) {
  Result<SqlResult> locked =
      c.run("SELECT id FROM users WHERE id = $1" + std::string(row_lock(db)), {user_id});
  if (!locked) return locked.failure();
  Result<SqlResult> held = c.run(
      "SELECT COALESCE(SUM(m.size), 0) FROM ticket_messages m JOIN tickets t ON t.id = "
      "m.ticket_id WHERE t.user_id = $1 AND m.author = 'user'",
      {user_id});
  if (!held) return held.failure();
  return held->rows.front().integer(0) + size <= max_bytes;
}

// The user whose writing counts against a bound, and the bounds.
struct UserBounds {
  int64_t user_id = 0;
  int64_t max_messages = 0;
  int64_t max_bytes = 0;
};

// Adds a message after `update` (a statement on the ticket's row, RETURNING its id) found the
// ticket; `missing` tells why it did not. A refusal rolls the update back.
Result<TicketWrite> add_message(Database& db, int64_t id, std::string_view update,
                                const SqlParams& params, std::string_view author,
                                std::string_view text, int64_t now,
                                std::optional<UserBounds> bounds,
                                const std::function<Result<TicketWrite>(SqlConnection&)>& missing) {
  TicketWrite outcome = TicketWrite::kAdded;
  Result<void> done = db.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> changed = c.run(update, params);
    if (!changed) return changed.failure();
    if (changed->rows.empty()) {
      Result<TicketWrite> why = missing(c);
      if (!why) return why.failure();
      outcome = *why;
      return fail(std::string("refused"));
    }
    if (bounds) {
      Result<SqlResult> counted =
          c.run("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = $1", {id});
      if (!counted) return counted.failure();
      if (counted->rows.front().integer(0) >= bounds->max_messages) {
        outcome = TicketWrite::kFull;
        return fail(std::string("refused"));
      }
      Result<bool> room = room_in_tickets(db, c, bounds->user_id, static_cast<int64_t>(text.size()),
                                          bounds->max_bytes);
      if (!room) return room.failure();
      if (!*room) {
        outcome = TicketWrite::kTooLarge;
        return fail(std::string("refused"));
      }
    }
    Result<SqlResult> added = c.run(
        "INSERT INTO ticket_messages (ticket_id, author, body, created_at, size) "
        "VALUES ($1, $2, $3, $4, $5)",
        {id, author, text, now, static_cast<int64_t>(text.size())});
    if (!added) return added.failure();
    return {};
  });
  if (outcome != TicketWrite::kAdded) return outcome;
  if (!done) return done.failure();
  return TicketWrite::kAdded;
}

}  // namespace

Result<std::vector<TicketSummary>> TicketStore::of_user(int64_t user_id) {
  Result<SqlResult> rows = db_.run(
      "SELECT id, subject, status, user_unread, updated_at FROM tickets WHERE user_id = $1 "
      "ORDER BY updated_at DESC, id DESC",
      {user_id});
  if (!rows) return rows.failure();
  std::vector<TicketSummary> tickets;
  tickets.reserve(rows->rows.size());
  for (const SqlRow& row : rows->rows) tickets.push_back(summary_from_row(row));
  return tickets;
}

Result<TicketQueue> TicketStore::queue(std::string_view status) {
  std::string sql =
      "SELECT t.id, t.subject, t.status, t.admin_unread, t.updated_at, u.email FROM tickets t "
      "JOIN users u ON u.id = t.user_id ";
  SqlParams params;
  if (!status.empty()) {
    sql += "WHERE t.status = $1 ";
    params.push_back(status);
  }
  sql += "ORDER BY t.updated_at DESC, t.id DESC";
  Result<SqlResult> rows = db_.run(sql, params);
  if (!rows) return rows.failure();
  Result<SqlResult> open = db_.run("SELECT COUNT(*) FROM tickets WHERE status = 'open'");
  if (!open) return open.failure();
  TicketQueue queue;
  queue.open = open->rows.front().integer(0);
  queue.tickets.reserve(rows->rows.size());
  for (const SqlRow& row : rows->rows) {
    queue.tickets.push_back(summary_from_row(row));
    queue.tickets.back().email = row.text(5);
  }
  return queue;
}

Result<std::optional<Ticket>> TicketStore::load(int64_t id) {
  Result<SqlResult> found = db_.run(
      "SELECT t.id, t.user_id, t.subject, t.status, t.meta, t.created_at, t.updated_at, u.email "
      "FROM tickets t JOIN users u ON u.id = t.user_id WHERE t.id = $1",
      {id});
  if (!found) return found.failure();
  if (found->rows.empty()) return std::optional<Ticket>();
  const SqlRow& row = found->rows.front();
  Ticket ticket{row.integer(0),       row.integer(1), row.text(7),    row.text(2), row.text(3),
                row.optional_text(4), row.integer(5), row.integer(6), {}};
  Result<SqlResult> thread = db_.run(
      "SELECT id, author, body, created_at FROM ticket_messages WHERE ticket_id = $1 ORDER BY id",
      {id});
  if (!thread) return thread.failure();
  ticket.messages.reserve(thread->rows.size());
  for (const SqlRow& m : thread->rows) {
    ticket.messages.push_back({m.integer(0), m.text(1), m.text(2), m.integer(3)});
  }
  return std::optional<Ticket>(std::move(ticket));
}

Result<std::optional<Ticket>> TicketStore::open_as_user(int64_t id, int64_t user_id) {
  // Cleared before the read, so a reply arriving meanwhile is either shown or stays unread.
  Result<SqlResult> seen =
      db_.run("UPDATE tickets SET user_unread = 0 WHERE id = $1 AND user_id = $2", {id, user_id});
  if (!seen) return seen.failure();
  Result<std::optional<Ticket>> ticket = load(id);
  if (ticket && *ticket && (*ticket)->user_id != user_id) return std::optional<Ticket>();
  return ticket;
}

Result<std::optional<Ticket>> TicketStore::open_as_support(int64_t id) {
  Result<SqlResult> seen = db_.run("UPDATE tickets SET admin_unread = 0 WHERE id = $1", {id});
  if (!seen) return seen.failure();
  return load(id);
}

Result<NewTicket> TicketStore::create(int64_t user_id, std::string_view subject,
                                      std::optional<std::string> meta, std::string_view text,
                                      int64_t now, int64_t max_open, int64_t max_bytes) {
  NewTicket made_ticket;
  // The subject and notes count with the first message.
  const int64_t size =
      static_cast<int64_t>(subject.size() + text.size() + (meta ? meta->size() : 0));
  Result<void> done = db_.transaction([&](SqlConnection& c) -> Result<void> {
    made_ticket = NewTicket();
    Result<bool> room = room_in_tickets(db_, c, user_id, size, max_bytes);
    if (!room) return room.failure();
    if (!*room) {
      made_ticket.outcome = TicketWrite::kTooLarge;
      return {};
    }
    Result<SqlResult> open =
        c.run("SELECT COUNT(*) FROM tickets WHERE user_id = $1 AND status <> 'closed'", {user_id});
    if (!open) return open.failure();
    if (open->rows.front().integer(0) >= max_open) {
      made_ticket.outcome = TicketWrite::kTooMany;
      return {};
    }
    Result<SqlResult> made = c.run(
        "INSERT INTO tickets (user_id, subject, status, meta, created_at, updated_at, "
        "admin_unread) VALUES ($1, $2, 'open', $3, $4, $4, 1) RETURNING id",
        {user_id, subject, meta, now});
    if (!made) return made.failure();
    Result<SqlResult> added = c.run(
        "INSERT INTO ticket_messages (ticket_id, author, body, created_at, size) "
        "VALUES ($1, 'user', $2, $3, $4)",
        {made->rows.front().integer(0), text, now, size});
    if (!added) return added.failure();
    made_ticket.id = made->rows.front().integer(0);
    return {};
  });
  if (!done) return done.failure();
  return made_ticket;
}

Result<TicketWrite> TicketStore::add_user_message(int64_t id, int64_t user_id,
                                                  std::string_view text, int64_t now,
                                                  int64_t max_messages, int64_t max_bytes) {
  // A user's message puts an answered ticket back in support's queue; a closed one stays closed.
  return add_message(
      db_, id,
      "UPDATE tickets SET status = 'open', admin_unread = 1, updated_at = $3 "
      "WHERE id = $1 AND user_id = $2 AND status <> 'closed' RETURNING id",
      {id, user_id, now}, "user", text, now, UserBounds{user_id, max_messages, max_bytes},
      [&](SqlConnection& c) -> Result<TicketWrite> {
        Result<SqlResult> exists =
            c.run("SELECT 1 FROM tickets WHERE id = $1 AND user_id = $2", {id, user_id});
        if (!exists) return exists.failure();
        return exists->rows.empty() ? TicketWrite::kNotFound : TicketWrite::kClosed;
      });
}

Result<TicketWrite> TicketStore::add_support_message(int64_t id, std::string_view text, bool close,
                                                     int64_t now) {
  return add_message(
      db_, id,
      "UPDATE tickets SET status = $2, user_unread = 1, updated_at = $3 WHERE id = $1 "
      "RETURNING id",
      {id, close ? "closed" : "answered", now}, "admin", text, now, std::nullopt,
      [](SqlConnection&) -> Result<TicketWrite> { return TicketWrite::kNotFound; });
}

Result<bool> TicketStore::set_status(int64_t id, std::string_view status, int64_t now) {
  Result<SqlResult> changed =
      db_.run("UPDATE tickets SET status = $2, updated_at = $3 WHERE id = $1", {id, status, now});
  if (!changed) return changed.failure();
  return changed->changes != 0;
}

}  // namespace tolvy::server
