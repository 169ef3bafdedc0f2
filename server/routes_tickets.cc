// Support tickets: a user's threads with support, and the administrators' side of them. A user
// reaches only their own tickets; another user's answers as if it did not exist. Each ticket
// keeps one read mark per side: a reply of the other side sets it, opening the ticket clears it.
#include <functional>
#include <variant>

#include "base/text.h"
#include "base/utf8.h"
#include "server/body.h"
#include "server/routes.h"
#include "server/services.h"

namespace tolvy::server {
namespace {

constexpr size_t kMaxSubject = 160;
constexpr size_t kMaxMessage = 20000;
constexpr size_t kMaxMetaEntries = 16;
constexpr size_t kMaxMetaKey = 40;
constexpr size_t kMaxMetaValue = 200;
// A message of kMaxMessage characters of up to four bytes each, with its JSON around it.
constexpr size_t kMaxMessageBody = 128 * 1024;

const Text kNotFound{"This ticket doesn't exist.", "Þessi miði er ekki til."};
const Text kClosed{"This ticket is closed. Create a new one if you need more help.",
                   "Þessum miða er lokað. Búðu til nýjan ef þig vantar meiri aðstoð."};
const Text kNoSubject{"Write a subject for the ticket.", "Skrifaðu efni miðans."};
const Text kTooManyTickets{
    "You already have {} open tickets. Wait for an answer, or close one, before you create "
    "another.",
    "Þú ert nú þegar með {} opna miða. Bíddu eftir svari eða lokaðu einum áður en þú stofnar "
    "nýjan."};
const Text kTicketFull{"This ticket has {} messages, its most. Create a new one to go on.",
                       "Þessi miði er með {} skilaboð, sem er hámarkið. Stofnaðu nýjan til að "
                       "halda áfram."};
const Text kLongSubject{"The subject can be at most 160 characters.",
                        "Efnið má vera í mesta lagi 160 stafir."};
const Text kNoMessage{"Write a message.", "Skrifaðu skilaboð."};
const Text kLongMessage{"A message can be at most 20,000 characters.",
                        "Skilaboð mega vera í mesta lagi 20.000 stafir."};
const Text kBadMeta{"The ticket's details must be a few short texts.",
                    "Upplýsingar miðans verða að vera fáeinir stuttir textar."};
const Text kBadFilter{"Unknown ticket status “{}”.", "Óþekkt staða miða „{}“."};
const Text kBadStatus{"A ticket can only be set to “open” or “closed”.",
                      "Aðeins er hægt að setja miða á „open“ eða „closed“."};

Reply not_found() { return Reply::error(404, "ticket_not_found", kNotFound); }

// The trimmed message, or the answer that refuses it.
std::variant<std::string, Reply> message_text(const std::string& body) {
  std::string text(trim_white_space(body));
  if (text.empty()) return Reply::error(400, "empty_message", kNoMessage);
  if (count_chars(text) > kMaxMessage) return Reply::error(400, "message_too_long", kLongMessage);
  return text;
}

bool meta_fits(const Json& meta) {
  if (meta.size() > kMaxMetaEntries) return false;
  for (const auto& [key, value] : meta.items()) {
    if (count_chars(key) > kMaxMetaKey || !value.is_string() ||
        count_chars(value.get_ref<const std::string&>()) > kMaxMetaValue) {
      return false;
    }
  }
  return true;
}

Json list_item(const SqlRow& row) {
  return {{"id", row.integer(0)},
          {"subject", row.text(1)},
          {"status", row.text(2)},
          {"unread", row.integer(3) != 0},
          {"updatedAt", row.integer(4)}};
}

// One ticket with its thread; none when there is no such ticket (of `owner`, when given).
Result<std::optional<Json>> load_ticket(Database& db, int64_t id, std::optional<int64_t> owner,
                                        bool admin) {
  Result<SqlResult> found = db.run(
      "SELECT t.id, t.user_id, t.subject, t.status, t.meta, t.created_at, t.updated_at, u.email "
      "FROM tickets t JOIN users u ON u.id = t.user_id WHERE t.id = $1",
      {id});
  if (!found) return found.failure();
  if (found->rows.empty()) return std::optional<Json>();
  const SqlRow& row = found->rows.front();
  if (owner && row.integer(1) != *owner) return std::optional<Json>();
  Result<SqlResult> thread = db.run(
      "SELECT id, author, body, created_at FROM ticket_messages WHERE ticket_id = $1 ORDER BY id",
      {id});
  if (!thread) return thread.failure();
  Json messages = Json::array();
  for (const SqlRow& m : thread->rows) {
    messages.push_back({{"id", m.integer(0)},
                        {"author", m.text(1)},
                        {"body", m.text(2)},
                        {"createdAt", m.integer(3)}});
  }
  Json ticket = {{"id", row.integer(0)},        {"subject", row.text(2)},
                 {"status", row.text(3)},       {"createdAt", row.integer(5)},
                 {"updatedAt", row.integer(6)}, {"messages", std::move(messages)}};
  if (admin) {
    ticket["email"] = row.text(7);
    if (!row.is_null(4)) {
      Json meta = parse_json_text(row.text(4));
      ticket["meta"] = meta.is_discarded() ? Json(row.text(4)) : meta;
    }
  }
  return std::optional<Json>(std::move(ticket));
}

// Adds a message after `update` (a statement on the ticket's row that RETURNING its id) found the
// ticket; `refused` answers when it did not.
Reply add_message(Call& call, int64_t id, std::string_view update, const SqlParams& params,
                  const std::string& author, const std::string& text,
                  const std::function<Reply(SqlConnection&)>& refused) {
  std::optional<Reply> refusal;
  Result<void> done = call.services.db.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> changed = c.run(update, params);
    if (!changed) return changed.failure();
    if (changed->rows.empty()) {
      refusal = refused(c);
      return fail(std::string("refused"));
    }
    // Support may always answer; a user's thread has an end.
    if (author == "user") {
      Result<SqlResult> counted =
          c.run("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = $1", {id});
      if (!counted) return counted.failure();
      int64_t most = call.services.settings.max_ticket_messages;
      if (counted->rows.front().integer(0) >= most) {
        refusal = Reply::error(409, "ticket_full", kTicketFull.format({std::to_string(most)}));
        return fail(std::string("refused"));
      }
    }
    Result<SqlResult> added = c.run(
        "INSERT INTO ticket_messages (ticket_id, author, body, created_at) VALUES ($1, $2, $3, $4)",
        {id, author, text, call.services.now()});
    if (!added) return added.failure();
    return {};
  });
  if (refusal) return *refusal;
  if (!done) return Reply::internal("ticket message: " + done.error());
  return Reply::json(Json::object());
}

Reply list(Call& call) {
  Database& db = call.services.db;
  Result<SqlResult> rows = db.run(
      "SELECT id, subject, status, user_unread, updated_at FROM tickets WHERE user_id = $1 "
      "ORDER BY updated_at DESC, id DESC",
      {call.me().id});
  if (!rows) return Reply::internal("tickets: " + rows.error());
  Json tickets = Json::array();
  int64_t unread = 0;
  for (const SqlRow& row : rows->rows) {
    tickets.push_back(list_item(row));
    if (row.integer(3) != 0) ++unread;
  }
  return Reply::json({{"tickets", std::move(tickets)}, {"unread", unread}});
}

Reply show(Call& call) {
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  Database& db = call.services.db;
  // Cleared before the read, so a reply arriving meanwhile is either shown or stays unread.
  Result<SqlResult> seen = db.run(
      "UPDATE tickets SET user_unread = 0 WHERE id = $1 AND user_id = $2", {*id, call.me().id});
  if (!seen) return Reply::internal("ticket read: " + seen.error());
  Result<std::optional<Json>> ticket = load_ticket(db, *id, call.me().id, false);
  if (!ticket) return Reply::internal("ticket: " + ticket.error());
  if (!*ticket) return not_found();
  return Reply::json(std::move(**ticket));
}

Reply create(Call& call) {
  Body body(call, {"subject", "body", "meta"});
  std::string subject(trim_white_space(body.text("subject")));
  std::string first = body.text("body");
  std::optional<Json> meta = body.optional_object("meta");
  if (!body.ok()) return body.reply();
  if (subject.empty()) return Reply::error(400, "empty_subject", kNoSubject);
  if (count_chars(subject) > kMaxSubject)
    return Reply::error(400, "subject_too_long", kLongSubject);
  auto text = message_text(first);
  if (auto* refused = std::get_if<Reply>(&text)) return *refused;
  if (meta && !meta_fits(*meta)) return Reply::error(400, "bad_meta", kBadMeta);

  Services& s = call.services;
  int64_t now = s.now();
  int64_t id = 0;
  bool full = false;
  Result<void> done = s.db.transaction([&](SqlConnection& c) -> Result<void> {
    Result<SqlResult> open = c.run(
        "SELECT COUNT(*) FROM tickets WHERE user_id = $1 AND status <> 'closed'", {call.me().id});
    if (!open) return open.failure();
    if (open->rows.front().integer(0) >= s.settings.max_open_tickets) {
      full = true;
      return {};
    }
    Result<SqlResult> made = c.run(
        "INSERT INTO tickets (user_id, subject, status, meta, created_at, updated_at, "
        "admin_unread) VALUES ($1, $2, 'open', $3, $4, $4, 1) RETURNING id",
        {call.me().id, subject, meta ? SqlValue(meta->dump()) : SqlValue(nullptr), now});
    if (!made) return made.failure();
    id = made->rows.front().integer(0);
    Result<SqlResult> added = c.run(
        "INSERT INTO ticket_messages (ticket_id, author, body, created_at) "
        "VALUES ($1, 'user', $2, $3)",
        {id, std::get<std::string>(text), now});
    if (!added) return added.failure();
    return {};
  });
  if (!done) return Reply::internal("ticket create: " + done.error());
  if (full) {
    return Reply::error(409, "too_many_tickets",
                        kTooManyTickets.format({std::to_string(s.settings.max_open_tickets)}));
  }
  return Reply::json({{"id", id}});
}

Reply reply(Call& call) {
  Body body(call, {"body"});
  std::string sent = body.text("body");
  if (!body.ok()) return body.reply();
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  auto text = message_text(sent);
  if (auto* refused = std::get_if<Reply>(&text)) return *refused;
  int64_t owner = call.me().id;
  // A user's message puts an answered ticket back in support's queue; a closed one stays closed.
  return add_message(call, *id,
                     "UPDATE tickets SET status = 'open', admin_unread = 1, updated_at = $3 "
                     "WHERE id = $1 AND user_id = $2 AND status <> 'closed' RETURNING id",
                     {*id, owner, call.services.now()}, "user", std::get<std::string>(text),
                     [&](SqlConnection& c) {
                       Result<SqlResult> exists = c.run(
                           "SELECT 1 FROM tickets WHERE id = $1 AND user_id = $2", {*id, owner});
                       if (!exists) return Reply::internal("ticket reply: " + exists.error());
                       if (exists->rows.empty()) return not_found();
                       return Reply::error(409, "ticket_closed", kClosed);
                     });
}

Reply admin_list(Call& call) {
  std::string status = call.request.query_value("status");
  if (!status.empty() && status != "open" && status != "answered" && status != "closed") {
    return Reply::error(400, "bad_status", kBadFilter.format({status}));
  }
  Database& db = call.services.db;
  std::string sql =
      "SELECT t.id, t.subject, t.status, t.admin_unread, t.updated_at, u.email FROM tickets t "
      "JOIN users u ON u.id = t.user_id ";
  SqlParams params;
  if (!status.empty()) {
    sql += "WHERE t.status = $1 ";
    params.push_back(status);
  }
  sql += "ORDER BY t.updated_at DESC, t.id DESC";
  Result<SqlResult> rows = db.run(sql, params);
  if (!rows) return Reply::internal("admin tickets: " + rows.error());
  Result<SqlResult> open = db.run("SELECT COUNT(*) FROM tickets WHERE status = 'open'");
  if (!open) return Reply::internal("admin tickets: " + open.error());
  Json tickets = Json::array();
  int64_t unread = 0;
  for (const SqlRow& row : rows->rows) {
    Json item = list_item(row);
    item["email"] = row.text(5);
    tickets.push_back(std::move(item));
    if (row.integer(3) != 0) ++unread;
  }
  return Reply::json({{"tickets", std::move(tickets)},
                      {"open", open->rows.front().integer(0)},
                      {"unread", unread}});
}

Reply admin_show(Call& call) {
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  Database& db = call.services.db;
  Result<SqlResult> seen = db.run("UPDATE tickets SET admin_unread = 0 WHERE id = $1", {*id});
  if (!seen) return Reply::internal("ticket read: " + seen.error());
  Result<std::optional<Json>> ticket = load_ticket(db, *id, std::nullopt, true);
  if (!ticket) return Reply::internal("ticket: " + ticket.error());
  if (!*ticket) return not_found();
  return Reply::json(std::move(**ticket));
}

Reply admin_reply(Call& call) {
  Body body(call, {"body", "close"});
  std::string sent = body.text("body");
  bool close = body.optional_boolean("close").value_or(false);
  if (!body.ok()) return body.reply();
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  auto text = message_text(sent);
  if (auto* refused = std::get_if<Reply>(&text)) return *refused;
  return add_message(
      call, *id,
      "UPDATE tickets SET status = $2, user_unread = 1, updated_at = $3 WHERE id = $1 "
      "RETURNING id",
      {*id, close ? "closed" : "answered", call.services.now()}, "admin",
      std::get<std::string>(text), [](SqlConnection&) { return not_found(); });
}

Reply admin_set_status(Call& call) {
  Body body(call, {"status"});
  std::string status = body.text("status");
  if (!body.ok()) return body.reply();
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  if (status != "open" && status != "closed") return Reply::error(400, "bad_status", kBadStatus);
  Result<SqlResult> changed =
      call.services.db.run("UPDATE tickets SET status = $2, updated_at = $3 WHERE id = $1",
                           {*id, status, call.services.now()});
  if (!changed) return Reply::internal("ticket status: " + changed.error());
  if (changed->changes == 0) return not_found();
  return Reply::json(Json::object());
}

}  // namespace

void add_ticket_routes(Router& router) {
  router.add({"GET", "/v1/tickets", Access::kSignedIn, list});
  router.add({"POST", "/v1/tickets", Access::kSignedIn, create, kMaxMessageBody});
  router.add({"GET", "/v1/tickets/{id}", Access::kSignedIn, show});
  router.add({"POST", "/v1/tickets/{id}/messages", Access::kSignedIn, reply, kMaxMessageBody});
  router.add({"GET", "/v1/admin/tickets", Access::kAdmin, admin_list});
  router.add({"GET", "/v1/admin/tickets/{id}", Access::kAdmin, admin_show});
  router.add({"PATCH", "/v1/admin/tickets/{id}", Access::kAdmin, admin_set_status});
  router.add(
      {"POST", "/v1/admin/tickets/{id}/messages", Access::kAdmin, admin_reply, kMaxMessageBody});
}

}  // namespace tolvy::server
