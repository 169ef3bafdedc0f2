#include "server/http/http_server.h"

#include <poll.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "server/core/crypto.h"

namespace tolvy::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// A coroutine's wait that leaves its failure in `ec` instead of throwing it.
auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Workers with a bounded queue. A job posted while a worker is idle is handed to that worker
// directly (the one idle last, whose caches are warm) and wakes only it; the queue holds jobs only
// while every worker is busy. Its state is shared with the workers, so a worker still inside a
// handler when the server gives up on it touches nothing that is gone.
class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_limit) : state_(std::make_shared<State>()) {
    state_->limit = queue_limit;
    state_->live = threads;
    for (size_t i = 0; i < threads; ++i) state_->workers.push_back(std::make_unique<Worker>());
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([state = state_, i] { work(*state, *state->workers[i]); });
    }
  }

  // False when the queue is full or the pool is stopping.
  bool try_post(std::function<void()> job) {
    Worker* idle = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return false;
      if (!state_->idle.empty()) {
        idle = state_->idle.back();
        state_->idle.pop_back();
        idle->job = std::move(job);
      } else {
        if (state_->jobs.size() >= state_->limit) return false;
        state_->jobs.push_back(std::move(job));
      }
    }
    if (idle != nullptr) idle->wake.release();
    return true;
  }

  // Lets the queued jobs run; true when every worker ended by `deadline` (then all are joined),
  // false when some are still inside a handler (those are left running).
  bool stop(Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    for (Worker* idle : state_->idle) idle->wake.release();
    state_->idle.clear();
    bool ended = state_->ended.wait_until(lock, deadline, [&] { return state_->live == 0; });
    lock.unlock();
    for (std::thread& thread : threads_) {
      if (!thread.joinable()) continue;
      if (ended) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    return ended;
  }

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    std::function<void()> job;  // handed over under the state's mutex, before `wake`
  };

  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Worker*> idle;               // guarded by mutex; the last idle at the back
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    size_t limit = 0;
    size_t live = 0;        // guarded by mutex
    bool stopping = false;  // guarded by mutex
  };

  static void work(State& state, Worker& me) {
    std::unique_lock lock(state.mutex);
    while (true) {
      if (!state.jobs.empty()) {
        std::function<void()> job = std::move(state.jobs.front());
        state.jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
        continue;
      }
      if (state.stopping) break;
      state.idle.push_back(&me);
      lock.unlock();
      me.wake.acquire();
      // Woken with a job, or with none to stop.
      if (std::function<void()> job = std::move(me.job)) {
        me.job = nullptr;
        job();
      }
      lock.lock();
    }
    --state.live;
    state.ended.notify_all();
  }

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// A read that ended by the client going quiet, hanging up or stopping halfway, or by this server
// closing it: there is nobody to answer.
bool nothing_to_answer(const boost::system::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
}

// The path (as sent: the router decodes each segment on its own) and the query of a request
// target.
void split_target(std::string_view target, Request& request) {
  size_t mark = target.find('?');
  request.path = std::string(target.substr(0, mark));
  if (mark == std::string_view::npos) return;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = percent_decode(pair.substr(0, eq), true);
      std::string value =
          eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
      request.query.emplace(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// Everything the connections share.
struct Core {
  Core(const ListenOptions& options, Router& router)
      : options(options),
        router(router),
        pool(options.threads, options.queue_limit),
        password_pool(options.password_threads, options.password_queue_limit),
        upstream_pool(options.upstream_threads, options.upstream_queue_limit) {}

  const ListenOptions options;
  Router& router;
  WorkerPool pool;
  WorkerPool password_pool;
  WorkerPool upstream_pool;
  std::atomic<bool> stopping{false};

  // Open connections, by address, for the caps and for closing them at stop.
  struct Entry {
    std::function<void(bool)> close;  // true: only when no request is being answered
  };
  std::mutex mutex;
  std::condition_variable emptied;
  std::list<Entry> open;  // guarded by mutex
  std::map<std::string, size_t> per_address;

  // The bytes of the large bodies being read or answered: reserved from the headers on.
  std::atomic<size_t> body_bytes{0};

  bool reserve_body(size_t bytes) {
    size_t held = body_bytes.load();
    do {
      if (held + bytes > options.max_pending_body_bytes) return false;
    } while (!body_bytes.compare_exchange_weak(held, held + bytes));
    return true;
  }

  // False when a cap is reached.
  bool admit(const std::string& address, std::list<Entry>::iterator& at) {
    std::lock_guard lock(mutex);
    size_t& mine = per_address[address];
    if (stopping || open.size() >= options.max_connections ||
        mine >= options.max_connections_per_address) {
      if (mine == 0) per_address.erase(address);
      return false;
    }
    ++mine;
    at = open.insert(open.end(), Entry{});
    return true;
  }

  void leave(const std::string& address, std::list<Entry>::iterator at) {
    std::lock_guard lock(mutex);
    open.erase(at);
    if (--per_address[address] == 0) per_address.erase(address);
    if (open.empty()) emptied.notify_all();
  }

  void close_all(bool only_unanswered) {
    std::lock_guard lock(mutex);
    for (Entry& entry : open) {
      if (entry.close) entry.close(only_unanswered);
    }
  }
};

// A share of the large-body budget, given back when it goes.
class BodyHold {
 public:
  explicit BodyHold(Core& core) : core_(core) {}
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { core_.body_bytes -= bytes_; }

  bool take(size_t bytes) {
    if (!core_.reserve_body(bytes)) return false;
    bytes_ = bytes;
    return true;
  }

 private:
  Core& core_;
  size_t bytes_ = 0;
};

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

// An I/O thread's own context and the connections that live on it. A connection stays on one
// for its life, so its handlers never run on two threads at once and need no strand, and the
// threads share no scheduler.
struct Home {
  std::atomic<size_t> connections{0};
  asio::io_context io{1};  // after `connections`: the handlers it destroys count down
  // Keeps the thread running while it has no connection yet (or none left).
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  std::thread thread;
};

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(Core& core, Home& home, std::string address, Args&&... args)
      : core_(core),
        home_(home),
        address_(std::move(address)),
        stream_(std::forward<Args>(args)...),
        hang_up_timer_(lowest().get_executor()) {
    ++home_.connections;
  }

  ~Connection() {
    --home_.connections;
    if (admitted_) core_.leave(address_, entry_);
  }

  // Registers with the caps; false (and the socket closed) when one is reached.
  bool admit() {
    admitted_ = core_.admit(address_, entry_);
    if (!admitted_) {
      error_code ignored;
      lowest().socket().close(ignored);
      return false;
    }
    std::weak_ptr<Connection> weak = this->shared_from_this();
    auto executor = lowest().get_executor();
    std::lock_guard lock(core_.mutex);
    entry_->close = [weak, executor](bool only_unanswered) {
      asio::post(executor, [weak, only_unanswered] {
        if (auto self = weak.lock()) {
          if (!only_unanswered || !self->answering_) self->lowest().close();
        }
      });
    };
    return true;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Connection> self) { co_await self->run(); }

 private:
  using Parser = http::request_parser<http::string_body>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  const ListenOptions& options() const { return core_.options; }

  asio::awaitable<void> run() {
    if (!co_await handshake()) co_return;
    beast::flat_buffer buffer(64 << 10);
    while (!core_.stopping && co_await serve_next(buffer)) {
    }
    co_await close();
  }

  // The TLS handshake, within the header time; nothing to do on plain TCP.
  asio::awaitable<bool> handshake() {
    if constexpr (kTls<Stream>) {
      error_code ec;
      lowest().expires_after(seconds(options().header_seconds));
      co_await stream_.async_handshake(asio::ssl::stream_base::server, redirect(ec));
      co_return !ec;
    }
    co_return true;
  }

  // One request read, checked and answered; false when the connection ends with it, or ended
  // before one came.
  asio::awaitable<bool> serve_next(beast::flat_buffer& buffer) {
    if (!co_await wait_for_request(buffer)) co_return false;
    Parser parser;
    if (!co_await read_header(buffer, parser)) co_return false;
    Request request = to_request(parser.get());
    if (!header_lines_fit(parser.get())) {
      co_await refuse(431, request);
      co_return false;
    }
    bool head = request.method == "HEAD";
    if (head) request.method = "GET";
    RouteTraits route = core_.router.traits(request.method, request.path);
    size_t limit = std::min(options().max_body_bytes, route.max_body);
    BodyHold hold(core_);
    if (!co_await admit_body(request, route, parser, limit, hold)) co_return false;
    if (!co_await read_body(buffer, parser, request)) co_return false;
    co_return co_await answer(request, route, parser.get().keep_alive(), head);
  }

  // Between requests a connection may rest for the idle time; its request then has the header
  // time from its first byte.
  asio::awaitable<bool> wait_for_request(beast::flat_buffer& buffer) {
    if (buffer.size() > 0) co_return true;
    error_code ec;
    lowest().expires_after(seconds(options().idle_seconds));
    size_t got = co_await stream_.async_read_some(buffer.prepare(4096), redirect(ec));
    if (ec) co_return false;
    buffer.commit(got);
    co_return true;
  }

  asio::awaitable<bool> read_header(beast::flat_buffer& buffer, Parser& parser) {
    lowest().expires_after(seconds(options().header_seconds));
    parser.header_limit(static_cast<std::uint32_t>(options().max_header_bytes));
    parser.body_limit(options().max_body_bytes);
    error_code ec;
    co_await http::async_read_header(stream_, buffer, parser, redirect(ec));
    if (!ec) co_return true;
    Request unread;
    co_await refuse_read(ec, unread);
    co_return false;
  }

  // Whether the body may come, decided before a byte of it: its length within the route's
  // limit, and a large one from a session within the server's budget (held in `hold` until it
  // is answered: its length, or the limit when it comes in chunks).
  asio::awaitable<bool> admit_body(Request& request, const RouteTraits& route, Parser& parser,
                                   size_t limit, BodyHold& hold) {
    if (limit > kPublicBodyBytes && route.needs_session) {
      // More than anyone may send, only for a session.
      int checked = 401;
      if (!request.header("authorization").empty()) checked = co_await session_of(request);
      if (checked != 200) {
        co_await refuse(checked, request);
        co_return false;
      }
    }
    if (parser.content_length() && *parser.content_length() > limit) {
      co_await refuse(413, request);
      co_return false;
    }
    size_t coming = parser.content_length() ? static_cast<size_t>(*parser.content_length())
                    : parser.is_done()      ? 0
                                            : limit;
    if (coming > kPublicBodyBytes && !hold.take(coming)) {
      co_await refuse(503, request);
      co_return false;
    }
    parser.body_limit(limit);
    co_return true;
  }

  // 200 when the request's session is valid, else 401; asked on a worker, as it reads the
  // database.
  asio::awaitable<int> session_of(const Request& request) {
    Response session = co_await on_worker(
        [&router = core_.router, &request] {
          Response answer;
          answer.status = router.has_session(request) ? 200 : 401;
          return answer;
        },
        request, core_.pool);
    co_return session.status;
  }

  // The body into `request`, after a 100 Continue when the client waits for one.
  asio::awaitable<bool> read_body(beast::flat_buffer& buffer, Parser& parser, Request& request) {
    if (parser.is_done()) co_return true;
    error_code ec;
    if (ascii_lower(request.header("expect")) == "100-continue") {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      lowest().expires_after(seconds(options().write_seconds));
      co_await http::async_write(stream_, go_on, redirect(ec));
      if (ec) co_return false;
    }
    Clock::time_point body_begun = Clock::now();
    while (!parser.is_done()) {
      // The deadline moves with what has arrived: a body dripping slower than the minimum rate
      // runs out of time.
      double allowed = std::min(
          options().body_max_seconds,
          options().header_seconds + static_cast<double>(parser.get().body().size()) /
                                         static_cast<double>(options().body_min_bytes_per_second));
      lowest().expires_at(body_begun + seconds(allowed));
      co_await http::async_read_some(stream_, buffer, parser, redirect(ec));
      if (ec) {
        co_await refuse_read(ec, request);
        co_return false;
      }
    }
    request.body = std::move(parser.get().body());
    co_return true;
  }

  // The answer to a read that failed: the header or body too large, or malformed; none when the
  // read left nobody to answer.
  asio::awaitable<void> refuse_read(const error_code& ec, Request& request) {
    if (ec == http::error::header_limit) {
      co_await refuse(431, request);
    } else if (ec == http::error::body_limit) {
      co_await refuse(413, request);
    } else if (!nothing_to_answer(ec)) {
      co_await refuse(400, request);
    }
  }

  // The router's answer, written; false when the connection closes after it.
  asio::awaitable<bool> answer(Request& request, const RouteTraits& route, bool keep_alive,
                               bool head) {
    answering_ = true;
    // An upstream route may wait long on its service: one whose client hangs up meanwhile is
    // cancelled, so that its upstream call ends too.
    if (route.upstream) watch_for_hang_up(request.cancelled);
    Response response =
        co_await on_worker([&router = core_.router, &request] { return router.handle(request); },
                           request, pool_for(route));
    stop_watching();
    keep_alive = keep_alive && !core_.stopping;
    co_await write(std::move(response), keep_alive, head);
    answering_ = false;
    co_return keep_alive;
  }

  // Watches the socket for the client's hang-up while a worker answers: its FIN or a reset,
  // which ends a TLS connection too. What the client sent meanwhile stays unread for the next
  // request. The socket is looked at a few times a second rather than waited on, as a wait
  // misses a hang-up that came before it began. On the connection's thread, as the coroutine.
  void watch_for_hang_up(std::shared_ptr<std::atomic<bool>> cancelled) {
    look_for_hang_up(++watch_, std::move(cancelled));
  }

  void stop_watching() {
    ++watch_;
    hang_up_timer_.cancel();
  }

  void look_for_hang_up(uint64_t watch, std::shared_ptr<std::atomic<bool>> cancelled) {
    pollfd polled{lowest().socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      cancelled->store(true);
      return;
    }
    hang_up_timer_.expires_after(std::chrono::milliseconds(250));
    hang_up_timer_.async_wait(
        [self = this->shared_from_this(), watch, cancelled = std::move(cancelled)](error_code ec) {
          if (!ec && watch == self->watch_) self->look_for_hang_up(watch, cancelled);
        });
  }

  WorkerPool& pool_for(const RouteTraits& route) {
    if (route.hashes_password) return core_.password_pool;
    return route.upstream ? core_.upstream_pool : core_.pool;
  }

  Request to_request(const http::request<http::string_body>& message) {
    Request request;
    request.method = std::string(message.method_string());
    split_target(message.target(), request);
    for (const auto& field : message) {
      request.headers.emplace(ascii_lower(field.name_string()), std::string(field.value()));
    }
    request.client = client_of(request);
    return request;
  }

  bool trusted(std::string_view address) const {
    for (const AddressNetwork& proxy : options().trusted_proxies) {
      if (proxy.holds(address)) return true;
    }
    return false;
  }

  // The peer, or behind trusted proxies the address they name: the nearest one in
  // X-Forwarded-For that is not one of them (what is left of it anyone could have written).
  std::string client_of(const Request& request) const {
    if (!trusted(address_)) return address_;
    std::string forwarded;
    for (auto [at, end] = request.headers.equal_range("x-forwarded-for"); at != end; ++at) {
      forwarded += (forwarded.empty() ? "" : ",") + at->second;
    }
    std::string client = address_;
    for (std::string_view rest = forwarded; !rest.empty();) {
      size_t comma = rest.rfind(',');
      std::string_view one =
          trim_white_space(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? "" : rest.substr(0, comma);
      if (!proxy_network(one) || one.find('/') != std::string_view::npos) break;
      client = std::string(one);
      if (!trusted(one)) break;
    }
    return client;
  }

  bool header_lines_fit(const http::request<http::string_body>& message) const {
    for (const auto& field : message) {
      if (field.name_string().size() + field.value().size() + 4 > options().max_header_line_bytes) {
        return false;
      }
    }
    return message.target().size() < options().max_header_line_bytes;
  }

  // `work` on a worker; a 503 when every worker is busy and the queue is full. Not a coroutine
  // itself: its arguments are held by the operation, and `request` by the caller's frame.
  asio::awaitable<Response> on_worker(std::function<Response()> work, const Request& request,
                                      WorkerPool& pool) {
    auto initiate = [this, work = std::move(work), at = &request, &pool](auto handler) mutable {
      auto executor = asio::get_associated_executor(handler);
      auto held = std::make_shared<decltype(handler)>(std::move(handler));
      auto deliver = [held, executor](Response answer) {
        auto shared = std::make_shared<Response>(std::move(answer));
        asio::post(executor, [held, shared] { std::move (*held)(std::move(*shared)); });
      };
      if (!pool.try_post([deliver, work = std::move(work)] { deliver(work()); })) {
        deliver(core_.router.busy(*at));
      }
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(std::move(initiate),
                                                                               asio::use_awaitable);
  }

  // The framed answer for a request refused before routing; the connection closes after it.
  asio::awaitable<void> refuse(int status, Request& request) {
    request.client = address_;
    answering_ = true;
    Response response = co_await on_worker(
        [&router = core_.router, &request, status] { return router.refused(request, status); },
        request, core_.pool);
    co_await write(std::move(response), false, false);
    answering_ = false;
    // The client may still be sending what was refused: closing on unread bytes would reset the
    // connection and lose the answer on its way. Discard what comes for a while, bounded in time
    // and bytes; it costs no worker.
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    Clock::time_point end = Clock::now() + seconds(options().header_seconds);
    std::array<char, 16384> sink;
    for (size_t drained = 0; !ec && drained < (size_t{64} << 20) && Clock::now() < end;) {
      lowest().expires_at(std::min(end, Clock::now() + std::chrono::seconds(2)));
      drained += co_await lowest().async_read_some(asio::buffer(sink), redirect(ec));
    }
  }

  asio::awaitable<void> write(Response in, bool keep_alive, bool head) {
    http::response<http::string_body> out{static_cast<http::status>(in.status), 11};
    for (const auto& [name, value] : in.headers) out.insert(name, value);
    out.set(http::field::content_type, in.content_type);
    out.keep_alive(keep_alive);
    out.body() = std::move(in.body);
    out.prepare_payload();
    if (head) out.body().clear();
    error_code ec;
    lowest().expires_after(seconds(options().write_seconds));
    if (head) {
      http::response_serializer<http::string_body> serializer(out);
      co_await http::async_write_header(stream_, serializer, redirect(ec));
    } else {
      co_await http::async_write(stream_, out, redirect(ec));
    }
    if (ec) lowest().close();
  }

  asio::awaitable<void> close() {
    error_code ec;
    if constexpr (kTls<Stream>) {
      lowest().expires_after(std::chrono::seconds(2));
      co_await stream_.async_shutdown(redirect(ec));
    }
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().close();
  }

  Core& core_;
  Home& home_;
  const std::string address_;
  Stream stream_;
  asio::steady_timer hang_up_timer_;
  uint64_t watch_ = 0;  // the hang-up watch under way; its handlers end once it changes
  bool admitted_ = false;
  std::list<Core::Entry>::iterator entry_;
  std::atomic<bool> answering_{false};
};

class Listener final : public HttpServer {
 public:
  Listener(const ListenOptions& options, Router& router)
      : core_(std::make_unique<Core>(options, router)),
        homes_(make_homes(options)),
        acceptor_(homes_.front()->io) {}

  ~Listener() override { stop(); }

  Result<void> listen() {
    const ListenOptions& options = core_->options;
    error_code ec;
    asio::ip::address address = asio::ip::make_address(options.address, ec);
    if (ec) return fail("cannot listen on " + options.address + ": not an IP address");
    tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
    std::string where = options.address + ":" + std::to_string(options.port);
    acceptor_.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only lets a restart bind past old TIME_WAIT sockets; a port that another
    // server listens on stays refused.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(options.backlog, ec);
    if (ec) return fail("cannot listen on " + where + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();

    if (!options.tls_cert.empty()) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
      tls_->use_certificate_chain_file(options.tls_cert, ec);
      if (!ec) tls_->use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
      if (ec) return fail("TLS: cannot load the certificate " + options.tls_cert + " or its key");
    }
    asio::co_spawn(homes_.front()->io, accept(), asio::detached);
    for (auto& home : homes_) home->thread = std::thread([&io = home->io] { io.run(); });
    return {};
  }

  int port() const override { return port_; }

  bool stop() override {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return clean_;
    stopped_ = true;
    const ListenOptions& options = core_->options;
    Clock::time_point deadline = Clock::now() + seconds(options.stop_grace_seconds);
    core_->stopping = true;
    asio::post(homes_.front()->io, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    core_->close_all(true);
    {
      std::unique_lock open_lock(core_->mutex);
      core_->emptied.wait_until(open_lock, deadline, [&] { return core_->open.empty(); });
    }
    core_->close_all(false);
    {
      std::unique_lock open_lock(core_->mutex);
      core_->emptied.wait_for(open_lock, std::chrono::milliseconds(500),
                              [&] { return core_->open.empty(); });
    }
    for (auto& home : homes_) home->io.stop();
    for (auto& home : homes_) {
      if (home->thread.joinable()) home->thread.join();
    }
    clean_ = core_->pool.stop(deadline);
    clean_ = core_->password_pool.stop(deadline) && clean_;
    clean_ = core_->upstream_pool.stop(deadline) && clean_;
    if (!clean_) {
      // A handler still runs and will post its answer to these: keep them for the process's
      // short rest of life rather than pull them from under it.
      (void)core_.release();
      for (auto& home : homes_) (void)home.release();
    }
    return clean_;
  }

 private:
  asio::awaitable<void> accept() {
    error_code ec;
    while (!core_->stopping) {
      Home& home = least_busy();
      tcp::socket socket = co_await acceptor_.async_accept(home.io, redirect(ec));
      if (core_->stopping || ec == asio::error::operation_aborted) break;
      if (ec) {
        // Out of file descriptors, most likely: pause instead of spinning on the error.
        asio::steady_timer pause(homes_.front()->io, std::chrono::milliseconds(50));
        co_await pause.async_wait(redirect(ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      error_code peer_error;
      tcp::endpoint peer = socket.remote_endpoint(peer_error);
      std::string address = peer_error ? "" : peer.address().to_string();
      if (tls_) {
        start<beast::ssl_stream<beast::tcp_stream>>(home, std::move(address), std::move(socket),
                                                    *tls_);
      } else {
        start<beast::tcp_stream>(home, std::move(address), std::move(socket));
      }
    }
  }

  template <class Stream, class... Args>
  void start(Home& home, std::string address, tcp::socket socket, Args&... args) {
    auto executor = socket.get_executor();
    auto connection = std::make_shared<Connection<Stream>>(*core_, home, std::move(address),
                                                           std::move(socket), args...);
    if (!connection->admit()) return;
    asio::co_spawn(executor, Connection<Stream>::serve(std::move(connection)), asio::detached);
  }

  static std::vector<std::unique_ptr<Home>> make_homes(const ListenOptions& options) {
    size_t count = options.io_threads;
    if (count == 0) count = std::max(std::thread::hardware_concurrency() / 2, 2u);
    std::vector<std::unique_ptr<Home>> homes(count);
    for (auto& home : homes) home = std::make_unique<Home>();
    return homes;
  }

  // The thread the next connection lives on: the one with the fewest, so that connections
  // that stay long are spread evenly however others come and go.
  Home& least_busy() {
    Home* best = homes_.front().get();
    for (auto& home : homes_) {
      if (home->connections < best->connections) best = home.get();
    }
    return *best;
  }

  // Declared in this order so that the io contexts go before what their handlers use.
  std::unique_ptr<Core> core_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::vector<std::unique_ptr<Home>> homes_;
  tcp::acceptor acceptor_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  bool clean_ = true;
  int port_ = -1;
};

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(const ListenOptions& options,
                                                      Router& router) {
  auto listener = std::make_unique<Listener>(options, router);
  if (Result<void> listening = listener->listen(); !listening) return listening.failure();
  return std::unique_ptr<HttpServer>(std::move(listener));
}

ListenOptions listen_options(const Settings& settings) {
  ListenOptions options;
  options.address = settings.address;
  options.port = settings.port;
  options.threads = settings.threads;
  options.password_threads = kPasswordHashesAtOnce;
  options.password_queue_limit = kPasswordHashesWaiting;
  options.max_body_bytes = settings.max_body_bytes;
  options.max_pending_body_bytes = settings.max_pending_body_bytes;
  options.max_connections_per_address = settings.max_connections_per_address;
  for (const std::string& proxy : settings.trusted_proxies) {
    if (std::optional<AddressNetwork> network = proxy_network(proxy)) {
      options.trusted_proxies.push_back(*network);
    }
  }
  options.tls_cert = settings.tls_cert;
  options.tls_key = settings.tls_key;
  return options;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace tolvy::server
