// Support tickets: a user's threads with support, and the administrators' side of them. A user
// reaches only their own tickets; another user's answers as if it did not exist. Each ticket
// keeps one read mark per side: a reply of the other side sets it, opening the ticket clears it.
#include <variant>

#include "base/text.h"
#include "base/utf8.h"
#include "server/http/body.h"
#include "server/routes/routes.h"
#include "server/routes/services.h"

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
const Text kTicketsFull{
    "Your tickets hold too much already. Write a shorter message, or ask support to help by "
    "another way.",
    "Miðarnir þínir eru þegar of umfangsmiklir. Skrifaðu styttri skilaboð eða biddu þjónustuna "
    "um aðstoð eftir annarri leið."};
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

Json list_item(const TicketSummary& ticket) {
  return {{"id", ticket.id},
          {"subject", ticket.subject},
          {"status", ticket.status},
          {"unread", ticket.unread},
          {"updatedAt", ticket.updated_at}};
}

// The ticket with its thread; support also sees whose it is and what the program sent with it.
Json ticket_json(const Ticket& ticket, bool support) {
  Json messages = Json::array();
  for (const TicketMessage& m : ticket.messages) {
    messages.push_back(
        {{"id", m.id}, {"author", m.author}, {"body", m.body}, {"createdAt", m.created_at}});
  }
  Json json = {{"id", ticket.id},
               {"subject", ticket.subject},
               {"status", ticket.status},
               {"createdAt", ticket.created_at},
               {"updatedAt", ticket.updated_at},
               {"messages", std::move(messages)}};
  if (support) {
    json["email"] = ticket.email;
    if (ticket.meta) {
      Json meta = parse_json_text(*ticket.meta);
      json["meta"] = meta.is_discarded() ? Json(*ticket.meta) : meta;
    }
  }
  return json;
}

Reply written(const Result<TicketWrite>& write, int64_t most) {
  if (!write) return Reply::internal("ticket message: " + write.error());
  switch (*write) {
    case TicketWrite::kAdded:
      return Reply::json(Json::object());
    case TicketWrite::kNotFound:
      return not_found();
    case TicketWrite::kClosed:
      return Reply::error(409, "ticket_closed", kClosed);
    case TicketWrite::kTooLarge:
      return Reply::error(413, "tickets_too_large", kTicketsFull);
    case TicketWrite::kFull:
    case TicketWrite::kTooMany:
      break;
  }
  return Reply::error(409, "ticket_full", kTicketFull.format({std::to_string(most)}));
}

Reply list(Call& call) {
  Result<std::vector<TicketSummary>> found = call.services.tickets.of_user(call.me().id);
  if (!found) return Reply::internal("tickets: " + found.error());
  Json tickets = Json::array();
  int64_t unread = 0;
  for (const TicketSummary& ticket : *found) {
    tickets.push_back(list_item(ticket));
    if (ticket.unread) ++unread;
  }
  return Reply::json({{"tickets", std::move(tickets)}, {"unread", unread}});
}

Reply shown(const Result<std::optional<Ticket>>& ticket, bool support) {
  if (!ticket) return Reply::internal("ticket: " + ticket.error());
  if (!*ticket) return not_found();
  return Reply::json(ticket_json(**ticket, support));
}

Reply show(Call& call) {
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  return shown(call.services.tickets.open_as_user(*id, call.me().id), false);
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
  Result<NewTicket> made = s.tickets.create(
      call.me().id, subject, meta ? std::optional<std::string>(meta->dump()) : std::nullopt,
      std::get<std::string>(text), s.now(), s.settings.max_open_tickets,
      s.settings.max_ticket_mb << 20);
  if (!made) return Reply::internal("ticket create: " + made.error());
  if (made->outcome == TicketWrite::kTooLarge) {
    return Reply::error(413, "tickets_too_large", kTicketsFull);
  }
  if (made->outcome != TicketWrite::kAdded) {
    return Reply::error(409, "too_many_tickets",
                        kTooManyTickets.format({std::to_string(s.settings.max_open_tickets)}));
  }
  return Reply::json({{"id", made->id}});
}

Reply reply(Call& call) {
  Body body(call, {"body"});
  std::string sent = body.text("body");
  if (!body.ok()) return body.reply();
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  auto text = message_text(sent);
  if (auto* refused = std::get_if<Reply>(&text)) return *refused;
  Services& s = call.services;
  return written(
      s.tickets.add_user_message(*id, call.me().id, std::get<std::string>(text), s.now(),
                                 s.settings.max_ticket_messages, s.settings.max_ticket_mb << 20),
      s.settings.max_ticket_messages);
}

Reply admin_list(Call& call) {
  std::string status = call.request.query_value("status");
  if (!status.empty() && status != "open" && status != "answered" && status != "closed") {
    return Reply::error(400, "bad_status", kBadFilter.format({status}));
  }
  Result<TicketQueue> queue = call.services.tickets.queue(status);
  if (!queue) return Reply::internal("admin tickets: " + queue.error());
  Json tickets = Json::array();
  int64_t unread = 0;
  for (const TicketSummary& ticket : queue->tickets) {
    Json item = list_item(ticket);
    item["email"] = ticket.email;
    tickets.push_back(std::move(item));
    if (ticket.unread) ++unread;
  }
  return Reply::json({{"tickets", std::move(tickets)}, {"open", queue->open}, {"unread", unread}});
}

Reply admin_show(Call& call) {
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  return shown(call.services.tickets.open_as_support(*id), true);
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
  Services& s = call.services;
  return written(s.tickets.add_support_message(*id, std::get<std::string>(text), close, s.now()),
                 s.settings.max_ticket_messages);
}

Reply admin_set_status(Call& call) {
  Body body(call, {"status"});
  std::string status = body.text("status");
  if (!body.ok()) return body.reply();
  std::optional<int64_t> id = call.id_param("id");
  if (!id) return not_found();
  if (status != "open" && status != "closed") return Reply::error(400, "bad_status", kBadStatus);
  Result<bool> changed = call.services.tickets.set_status(*id, status, call.services.now());
  if (!changed) return Reply::internal("ticket status: " + changed.error());
  if (!*changed) return not_found();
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
