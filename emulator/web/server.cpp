/*
 * Serves the page's files over HTTP and feeds each open page over a WebSocket, with one I/O thread
 * doing all the network work. State::accept makes an HttpSession for a connection; once a request
 * has passed its checks the session answers with a file or hands its stream to a WsSession.
 * publish, reply and finish only post work to that thread, so histories, page set and queues need
 * no lock; what other threads read is atomic, under stats_mutex, or fixed before the thread
 * starts. An update is added to the history and then merged into each page's Pending, which is
 * sent whenever no write is running.
 */
#include "web/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace exboard {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Past these the parser stops with header_limit or body_limit, and on_read answers each with its
// own status.
constexpr std::size_t HEADER_LIMIT = 8 * 1024;
constexpr std::size_t BODY_LIMIT = 1024;
// A request's line and header (and its small body) must come within this from the moment the
// server waits for it; so must the reply to a refused one be taken.
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(5);
// A reply to a request with the token: the page's largest file to a slow browser.
constexpr auto REPLY_DEADLINE = std::chrono::seconds(20);
// What one page may have waiting before the oldest of it goes (counted and told).
constexpr std::size_t PENDING_TERMINAL = 256 * 1024;
// A number of events, not of bytes.
constexpr std::size_t PENDING_EVENTS = 50'000;
// What a page that opens late is given of the past.
constexpr std::size_t HISTORY_TERMINAL = WebServer::TERMINAL_SO_FAR;
// No larger than PENDING_EVENTS, so the past that on_accept copies into a new page's queue fits
// there whole.
constexpr std::size_t HISTORY_EVENTS = 50'000;
// The twenty-first bad message ends the connection; those before it are each answered with an
// error.
constexpr unsigned MAX_BAD_MESSAGES = 20;
// Whole messages (answers, errors) one page may have waiting; more are not queued for it.
constexpr std::size_t PENDING_NOTES = 32;

// Takes the low 16 bits of eight draws and writes each byte as two hex digits, 32 characters in
// all. A draw ending in 0x1234 adds "34" and then "12".
std::string random_token() {
    std::random_device rd;
    std::string t;
    char b[4];
    for (int k = 0; k < 8; ++k) {
        const unsigned v = rd();
        for (int j = 0; j < 2; ++j) {
            std::snprintf(b, sizeof b, "%02x", (v >> (8 * j)) & 0xFF);
            t += b;
        }
    }
    return t;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guess was right. Only a difference in length returns early.
bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (std::size_t k = 0; k < a.size(); ++k) d |= static_cast<unsigned char>(a[k] ^ b[k]);
    return d == 0;
}

// Chosen by the file's ending. It has to be right, because handle() sends "nosniff" and the
// browser will not work out the type for itself.
const char* content_type(const std::string& file) {
    auto ends = [&file](const char* e) {
        const std::string s(e);
        return file.size() >= s.size() && file.compare(file.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace

// ---- the server's state, on its own thread -------------------------------------------------

class WsSession;
namespace {
class HttpSession;
}

// Owned jointly by the WebServer and its thread. Sessions keep a bare reference, which holds
// because their handlers belong to the I/O context, itself a member here.
struct WebServer::State {
    // First, so that sessions still held by the I/O context's handlers can count themselves
    // out while it is destroyed. `connections`: those that showed the token.
    std::atomic<std::size_t> connections{0}, open_sockets{0};
    // Guards `stats`, which is counted on the server's thread and copied out by stats() on the
    // caller's.
    mutable std::mutex stats_mutex;
    WebStats stats;
    // Connections yet to show the token, oldest first (the server's thread only).
    std::list<HttpSession*> waiting;

    // The constructor fills the plain values from here to `hosts` before it starts the thread, and
    // they are not written again; that is why url(), port() and token() read them without a lock.
    WebServerConfig config;
    std::string hello;
    // Called on the server's thread from WsSession::on_read: while it runs, no page is served.
    CommandSink sink;
    // The 1 tells Asio that a single thread will run this context.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::uint16_t port = 0;
    // Empty when listening on an unspecified address.
    std::vector<std::string> hosts;   // Host header values that name this server

    // Only on the server's thread:
    std::set<std::shared_ptr<WsSession>> sockets;
    std::string history_terminal, history_terminal1;
    std::string history_terminal_b2;   // the second board's SIO0
    std::uint64_t history_terminal_b2_dropped = 0;
    std::deque<PageEvent> history_events;
    std::deque<std::string> history_checks;
    // Starts at 1, so the default 0 in PageCommand::page matches no page.
    std::uint64_t next_page = 1;
    // What the history no longer holds: a page that opens late is told it missed that much.
    std::uint64_t history_terminal_dropped = 0, history_terminal1_dropped = 0, history_events_dropped = 0;
    // An empty object, so a page that opens before the first status still gets one instead of
    // null.
    std::string last_status = "{}";
    // Set once by WebServer::finish. From then on no session is made for a new connection, no
    // WebSocket is added to the set, and /ws is refused.
    bool finishing = false;

    // The pointer to member picks which counter to raise, so one function does the locking for all
    // of them.
    void count(std::uint64_t WebStats::*field, std::uint64_t n = 1) {
        std::lock_guard<std::mutex> lock(stats_mutex);
        stats.*field += n;
    }
    bool host_allowed(const std::string& host) const {
        if (hosts.empty()) return true;   // listening on every address: the token decides
        for (const auto& h : hosts)
            if (h == host) return true;
        return false;
    }
    void accept();
};

namespace {

// What one page has not yet been sent.
struct Pending {
    std::string terminal, terminal1;
    std::string terminal_b2;
    std::uint64_t terminal_b2_dropped = 0;
    // A `replaces` flag says that the text beside it takes the place of what was sent before
    // instead of following it. It is worth sending by itself, as the new text may be empty.
    bool terminal_b2_replaces = false;
    bool terminal_replaces = false;
    bool terminal1_replaces = false;
    std::deque<PageEvent> events;
    std::deque<std::string> checks;
    std::string status;
    std::vector<std::string> notes;   // whole messages (answers, errors), sent first
    // Counted since the last update message. any() leaves them out, so a count alone does not
    // cause a message.
    std::uint64_t terminal_dropped = 0, terminal1_dropped = 0, events_dropped = 0, coalesced = 0;
    bool any() const {
        return !terminal.empty() || !terminal1.empty() || !terminal_b2.empty() || terminal_b2_replaces ||
               terminal_replaces || terminal1_replaces || !events.empty() || !checks.empty() || !status.empty() ||
               !notes.empty();
    }
};

// Appends a JSON array with one inner array per event: kind, time and value, and for the four
// serial kinds also start and bits. The comma goes before each event but the first. With ten
// digits for a %u and twenty for a %llu the longest entry is 77 characters, which fits b.
void append_events(std::string& out, const std::deque<PageEvent>& events) {
    out += "[";
    bool first = true;
    char b[96];
    for (const PageEvent& e : events) {
        if (e.kind == PageEvent::Rx || e.kind == PageEvent::Tx || e.kind == PageEvent::Rx1 || e.kind == PageEvent::Tx1)
            std::snprintf(b, sizeof b, "%s[%u,%llu,%u,%llu,%u]", first ? "" : ",", e.kind,
                          static_cast<unsigned long long>(e.when), e.value, static_cast<unsigned long long>(e.start),
                          e.bits);
        else
            std::snprintf(b, sizeof b, "%s[%u,%llu,%u]", first ? "" : ",", e.kind,
                          static_cast<unsigned long long>(e.when), e.value);
        out += b;
        first = false;
    }
    out += "]";
}

}  // namespace

// One page's WebSocket. At most one read and one write are under way at a time; each handler holds
// a shared pointer, as does the `sockets` set while the page is open, so the object goes when the
// last of these lets go.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    // Counted from here to the destructor, handshake and closing included, so a page that is still
    // closing takes up a place under max_connections.
    WsSession(WebServer::State& s, beast::tcp_stream&& stream) : s_(s), ws_(std::move(stream)), id_(s.next_page++) {
        ++s_.connections;
    }
    std::uint64_t id() const { return id_; }

    // A message for this page alone.
    void note(std::string json) {
        // Silently dropped when the page is closing or its queue is full; the sender is not told.
        if (closing_ || close_when_sent_ || pending_.notes.size() >= PENDING_NOTES) return;
        pending_.notes.push_back(std::move(json));
        write_some();
    }
    ~WsSession() { --s_.connections; }

    void accept(http::request<http::string_body> req) {
        // The deadline set while the HTTP request was read still runs on this stream and would cut
        // off a healthy page. The WebSocket's own timeouts, set next, take its place.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "exboard"); }));
        // A longer message ends the read with message_too_big, which on_read counts;
        // parse_page_message never sees it.
        ws_.read_message_max(MAX_MESSAGE);
        ws_.async_accept(req, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
    }

    // Merges an update into what the page has not been sent, then tries to send. If three updates
    // arrive during one slow write, the first fills the empty Pending, the other two are merged,
    // `coalesced` is 2, and the page gets one message for all three.
    void push(const PageUpdate& u) {
        if (pending_.any()) {   // the page has not taken the last one yet: merged into it
            ++pending_.coalesced;
            s_.count(&WebStats::coalesced);
        }
        // Cleared before the new bytes are added below. Text thrown away here has been superseded,
        // so it is not counted as dropped.
        if (u.terminal_replaces) {
            pending_.terminal.clear();
            pending_.terminal_replaces = true;
        }
        if (u.terminal1_replaces) {
            pending_.terminal1.clear();
            pending_.terminal1_replaces = true;
        }
        // Appends and then cuts the oldest bytes beyond the limit: 262,000 waiting and 1,000 new
        // make 263,000, of which 856 go to come back to 262,144. The cut is by byte and may fall
        // inside a character.
        const auto add = [this](std::string& to, std::uint64_t& dropped, const std::string& bytes) {
            to += bytes;
            if (to.size() > PENDING_TERMINAL) {
                const std::size_t cut = to.size() - PENDING_TERMINAL;
                to.erase(0, cut);
                dropped += cut;
                s_.count(&WebStats::terminal_dropped, cut);
            }
        };
        add(pending_.terminal, pending_.terminal_dropped, u.terminal);
        add(pending_.terminal1, pending_.terminal1_dropped, u.terminal1);
        if (u.terminal_b2_replaces) {
            pending_.terminal_b2.clear();
            pending_.terminal_b2_replaces = true;
        }
        add(pending_.terminal_b2, pending_.terminal_b2_dropped, u.terminal_b2);
        for (const PageEvent& e : u.events) pending_.events.push_back(e);
        // The surplus is erased in one go from the front, so the newest events stay.
        if (pending_.events.size() > PENDING_EVENTS) {
            const std::size_t cut = pending_.events.size() - PENDING_EVENTS;
            pending_.events.erase(pending_.events.begin(), pending_.events.begin() + static_cast<std::ptrdiff_t>(cut));
            pending_.events_dropped += cut;
            s_.count(&WebStats::events_dropped, cut);
        }
        for (const std::string& c : u.checks) pending_.checks.push_back(c);
        while (pending_.checks.size() > WebServer::CHECKS_SO_FAR) pending_.checks.pop_front();
        // Only the newest status is kept; an empty one means that this update brings none.
        if (!u.status.empty()) pending_.status = u.status;
        write_some();
    }

    // Asks for the close without forcing it: write_some sends what is pending first, and closes
    // when nothing is left.
    void finish() {
        close_when_sent_ = true;
        write_some();
    }

private:
    void on_accept(beast::error_code ec) {
        if (ec) return;
        // finish() has already gone through the open pages, so one added now would not be told to
        // close. Returning lets go of the session, and the connection ends with it.
        if (s_.finishing) return;
        open_ = true;
        ++s_.open_sockets;
        s_.count(&WebStats::sockets);
        s_.sockets.insert(shared_from_this());
        // Notes are sent before updates, so the greeting is the first message a page receives.
        pending_.notes.push_back(s_.hello);
        // The page starts with the whole kept past as its first update. Both this and publish's
        // handler run on the server's thread, so no update can fall between the copy and the
        // page's entry in `sockets`: none is missed or sent twice.
        pending_.terminal = s_.history_terminal;
        pending_.terminal1 = s_.history_terminal1;
        pending_.terminal1_dropped = s_.history_terminal1_dropped;
        pending_.terminal_b2 = s_.history_terminal_b2;
        pending_.terminal_b2_dropped = s_.history_terminal_b2_dropped;
        pending_.events = s_.history_events;
        pending_.checks = s_.history_checks;
        pending_.terminal_dropped = s_.history_terminal_dropped;
        pending_.events_dropped = s_.history_events_dropped;
        pending_.status = s_.last_status;
        last_refill_ = std::chrono::steady_clock::now();
        // Starts full with two seconds' worth: at 10 messages a second a new page may send 20 at
        // once.
        budget_ = s_.config.messages_per_second * 2;
        write_some();
        read();
    }

    void read() {
        ws_.async_read(in_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) {
            if (ec == websocket::error::message_too_big) s_.count(&WebStats::messages_refused);
            gone();
            return;
        }
        // Copied out before the buffer is emptied, so the next message starts in a clean one.
        const std::string text = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());
        // A budget of messages that refills at the allowed rate: a flood is cut off.
        const auto now = std::chrono::steady_clock::now();
        // Adds the time passed multiplied by the rate, up to the two-second cap. At 10 a second, a
        // budget of 0.5 grows by 1 in 100 ms; the message then passes and leaves 0.5.
        budget_ = std::min(s_.config.messages_per_second * 2,
                           budget_ + std::chrono::duration<double>(now - last_refill_).count() * s_.config.messages_per_second);
        last_refill_ = now;
        if (budget_ < 1) {
            s_.count(&WebStats::messages_refused);
            refuse(websocket::close_code::policy_error, "more than " + std::to_string(static_cast<int>(s_.config.messages_per_second)) +
                                                            " messages a second");
            return;
        }
        budget_ -= 1;
        if (!ws_.got_text()) {
            bad("binary messages are not taken; send JSON text");
        } else {
            try {
                PageCommand c = parse_page_message(text, s_.config.serial_ports, s_.config.board2_ports);
                // The parser leaves this 0. The sink needs it to answer the right page through
                // WebServer::reply.
                c.page = id_;
                if (s_.sink) s_.sink(c);
            } catch (const MessageError& e) {
                // The page is told what was wrong and stays connected, until bad() has counted too
                // many.
                bad(e.what());
            }
        }
        // Ends the chain of reads when bad() has just started a close.
        if (!closing_) read();
    }

    // Errors go straight into the notes without the PENDING_NOTES test; MAX_BAD_MESSAGES bounds
    // them instead. The text is escaped because it quotes what the page sent.
    void bad(const std::string& why) {
        s_.count(&WebStats::messages_refused);
        if (++bad_messages_ > MAX_BAD_MESSAGES) {
            refuse(websocket::close_code::policy_error, "too many bad messages");
            return;
        }
        pending_.notes.push_back("{\"t\":\"error\",\"what\":\"" + json_escape(why) + "\"}");
        write_some();
    }

    // Throws away all that was waiting so that the close is not held up behind it. A write already
    // running is not touched, since its text is in out_, and the close follows it. WebSocket
    // allows a reason of at most 123 bytes, so `why` must stay short.
    void refuse(websocket::close_code code, const std::string& why) {
        close_code_ = code;
        close_reason_ = why;
        pending_ = Pending{};
        close_when_sent_ = true;
        write_some();
    }

    // The one place that starts a write. It is called after every change to pending_ and does
    // nothing while a write runs, because on_write calls it again. Each call sends one note, or
    // else everything else as one update, or else, with nothing left, closes if asked to.
    void write_some() {
        if (!open_ || writing_ || closing_) return;
        if (!pending_.notes.empty()) {
            // out_ is a member because async_write reads from it until on_write runs; it may
            // change only while writing_ is false.
            out_ = std::move(pending_.notes.front());
            pending_.notes.erase(pending_.notes.begin());
        } else if (pending_.terminal.size() || pending_.terminal1.size() || pending_.terminal_b2.size() ||
                   pending_.terminal_b2_replaces || pending_.terminal_replaces || pending_.terminal1_replaces ||
                   pending_.events.size() ||
                   pending_.checks.size() || pending_.status.size()) {
            // "term" is present even when empty; the other terminals appear only when they have
            // bytes. Base64 is used since the bytes may be in any encoding, or begin in the middle
            // of a character after a cut.
            out_ = "{\"t\":\"upd\",\"term\":\"" + base64(pending_.terminal) + "\"";
            if (pending_.terminal_replaces) out_ += ",\"term_replaces\":true";
            if (pending_.terminal1_replaces) out_ += ",\"term1_replaces\":true";
            if (!pending_.terminal1.empty()) out_ += ",\"term1\":\"" + base64(pending_.terminal1) + "\"";
            if (pending_.terminal_b2_replaces) out_ += ",\"term_b2_replaces\":true";
            if (!pending_.terminal_b2.empty()) out_ += ",\"term_b2\":\"" + base64(pending_.terminal_b2) + "\"";
            out_ += ",\"ev\":";
            append_events(out_, pending_.events);
            out_ += ",\"ck\":[";
            // Checks go in as they are, and so does the status below: each must already be valid
            // JSON, or the whole message is not.
            for (std::size_t k = 0; k < pending_.checks.size(); ++k) out_ += (k ? "," : "") + pending_.checks[k];
            out_ += "]";
            pending_.checks.clear();
            out_ += ",\"s\":" + (pending_.status.empty() ? std::string("null") : pending_.status);
            out_ += ",\"drop\":{\"term\":" + std::to_string(pending_.terminal_dropped) +
                    ",\"term1\":" + std::to_string(pending_.terminal1_dropped) +
                    (s_.config.board2_ports ? ",\"term_b2\":" + std::to_string(pending_.terminal_b2_dropped) : std::string()) +
                    ",\"ev\":" + std::to_string(pending_.events_dropped) +
                    ",\"merged\":" + std::to_string(pending_.coalesced) + "}}";
            // Everything that the condition above tests has to be emptied before the write. A part
            // left set would make on_write send another update, and another, without end.
            pending_.terminal.clear();
            pending_.terminal_replaces = false;
            pending_.terminal1_replaces = false;
            pending_.terminal1.clear();
            pending_.terminal_b2.clear();
            pending_.terminal_b2_dropped = 0;
            pending_.terminal_b2_replaces = false;
            pending_.events.clear();
            pending_.status.clear();
            // Each message tells what was dropped since the one before; the page adds them up.
            pending_.terminal_dropped = pending_.terminal1_dropped = pending_.events_dropped = pending_.coalesced = 0;
        } else {
            // Reached only with nothing left to send. closing_ is set first, so that no write can
            // follow and the close is started once.
            if (close_when_sent_) {
                closing_ = true;
                ws_.async_close(websocket::close_reason(close_code_, close_reason_),
                                beast::bind_front_handler(&WsSession::on_close, shared_from_this()));
            }
            return;
        }
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(out_), beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
    }

    // Frees out_ for the next message and sends whatever gathered during the write.
    void on_write(beast::error_code ec, std::size_t) {
        writing_ = false;
        if (ec) {
            gone();
            return;
        }
        write_some();
    }

    void on_close(beast::error_code) { gone(); }

    // A broken connection can fail the read, the write and the close in turn, and each ends up
    // here. open_ lets only the first count the page out and remove it. The handler that called
    // still holds the session, so erasing it from the set does not destroy it yet.
    void gone() {
        if (!open_) return;
        open_ = false;
        --s_.open_sockets;
        s_.sockets.erase(shared_from_this());
    }

    WebServer::State& s_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer in_;
    std::string out_;
    Pending pending_;
    // open_ runs from the handshake to gone(); writing_ means that out_ is in use;
    // close_when_sent_ asks for a close; closing_ means that it has begun.
    bool open_ = false, writing_ = false, closing_ = false, close_when_sent_ = false;
    // This code and the reason below are what finish() closes with; refuse() puts in its own.
    websocket::close_code close_code_ = websocket::close_code::normal;
    std::string close_reason_ = "the run has ended";
    const std::uint64_t id_;
    unsigned bad_messages_ = 0;
    double budget_ = 0;
    std::chrono::steady_clock::time_point last_refill_;
};

namespace {

// One connection, which may carry several requests: read, on_read, handle, write, and read again
// if it is kept alive. Only the handlers' shared pointers keep it alive. State::waiting holds a
// bare pointer to it, so the destructor has to take it off that list.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(WebServer::State& s, tcp::socket&& socket) : s_(s), stream_(std::move(socket)) {}
    ~HttpSession() {
        leave_waiting();
        uncount();
    }

    void start() { read(); }

    // The oldest of too many waiting: closed, whatever it was doing.
    void drop() {
        // Off the list first, so that it cannot be picked again. Closing the socket makes a read
        // or write under way end with an error, and its handler then lets go of the session.
        leave_waiting();
        s_.count(&WebStats::dropped_waiting);
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

private:
    void join_waiting() {
        if (waiting_) return;
        waiting_ = true;
        // New ones go to the back, so the front is the one that has waited longest. With
        // max_waiting 2, a third connection drops the first. The iterator stays valid while other
        // sessions come and go, which makes leaving cheap.
        place_ = s_.waiting.insert(s_.waiting.end(), this);
        if (s_.waiting.size() > s_.config.max_waiting) s_.waiting.front()->drop();   // may be this one
    }
    void leave_waiting() {
        if (!waiting_) return;
        waiting_ = false;
        s_.waiting.erase(place_);
    }
    // Counted against the page's limit while a request with the token is answered.
    void uncount() {
        if (!counted_) return;
        counted_ = false;
        --s_.connections;
    }

    void read() {
        // A connection kept alive between requests gives up its place under max_connections and
        // waits again like a new one, under the short deadline.
        uncount();
        // A parser serves one message only, so each request gets a new one. buffer_ is kept, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        parser_->body_limit(BODY_LIMIT);
        stream_.expires_after(REQUEST_DEADLINE);
        join_waiting();
        if (!stream_.socket().is_open()) return;   // dropped at once: too many were waiting
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        // The client left, fell silent too long, or was dropped: there is nobody to answer, and it
        // is not counted as a request. Other errors are requests that could not be read, and these
        // get a reply.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::connection_reset ||
            ec == asio::error::eof || ec == asio::error::operation_aborted) {
            close();
            return;
        }
        s_.count(&WebStats::requests);
        if (ec) {
            s_.count(&WebStats::refused);
            if (ec == http::error::header_limit)
                send(http::status::request_header_fields_too_large, "exboard: the request's header is too large\n", 11, true);
            else if (ec == http::error::body_limit)
                send(http::status::payload_too_large, "exboard: the request's body is too large\n", 11, true);
            else
                send(http::status::bad_request, "exboard: bad request: " + ec.message() + "\n", 11, true);
            return;
        }
        handle(parser_->release());
    }

    // Refusals also close the connection, so the client has to connect again to try once more.
    void refuse(http::status status, const std::string& why, unsigned version) {
        s_.count(&WebStats::refused);
        send(status, "exboard: " + why + "\n", version, true);
    }

    // The order of checks is deliberate: host, method, target, token, limit, and only then the
    // path. Which paths exist is therefore told only to a client that has the token.
    void handle(http::request<http::string_body> req) {
        const unsigned v = req.version();
        // A request without the header gives an empty string, which passes only when `hosts` is
        // empty.
        const std::string host(req[http::field::host]);
        if (!s_.host_allowed(host)) {
            refuse(http::status::misdirected_request, "this server does not answer for host \"" + host + "\"", v);
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            refuse(http::status::method_not_allowed, "only GET and HEAD are served", v);
            return;
        }
        const RequestTarget t = parse_target(std::string(req.target()));
        if (!t.ok) {
            refuse(http::status::bad_request, "a malformed path or query", v);
            return;
        }
        if (t.token.empty() || !same_secret(t.token, s_.config.token)) {
            refuse(http::status::forbidden,
                   "the access token is missing or wrong: open the address exboard printed on its standard error", v);
            return;
        }
        // The token is good: from here this connection counts against the page's limit.
        if (s_.connections.load() >= s_.config.max_connections) {
            refuse(http::status::service_unavailable,
                   std::to_string(s_.config.max_connections) +
                       " connections with the token are open already (pages and their requests); close a page", v);
            return;
        }
        // Off the waiting list, so newcomers without the token can no longer push this connection
        // out.
        leave_waiting();
        counted_ = true;
        ++s_.connections;
        if (t.path == "/ws") {
            if (!websocket::is_upgrade(req)) {
                refuse(http::status::bad_request, "/ws takes only a WebSocket upgrade", v);
                return;
            }
            const std::string origin(req[http::field::origin]);
            if (origin != "http://" + host) {
                refuse(http::status::forbidden,
                       "a WebSocket from origin \"" + origin + "\" is refused; only this board's page may connect", v);
                return;
            }
            if (s_.finishing) {
                refuse(http::status::service_unavailable, "the run has ended", v);
                return;
            }
            uncount();   // the WebSocket counts itself
            // The stream moves to the new session, so nothing here may use it afterwards. With no
            // handler left, this object ends when on_read returns.
            std::make_shared<WsSession>(s_, std::move(stream_))->accept(std::move(req));
            return;
        }
        const std::string file = static_file_for(t.path);
        if (file.empty()) {
            refuse(http::status::not_found, "no such file: " + t.path.substr(0, 200), v);
            return;
        }
        std::ifstream in(s_.config.root + "/" + file, std::ios::binary);
        std::ostringstream body;
        if (in) body << in.rdbuf();
        // False only if the file did not open: copying an empty file marks `body` as failed, not
        // `in`, so an empty file is still served.
        if (!in) {
            refuse(http::status::internal_server_error,
                   "the page's file " + file + " is missing from " + s_.config.root + " (was the build complete?)", v);
            return;
        }
        std::string text = body.str();
        if (file == "index.html") {
            // The page's own files are asked for with the token too: it goes into their URLs.
            const std::string mark = "{{token}}";
            // The search goes on after the inserted token, so the loop ends even if the token
            // should contain the mark itself.
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + s_.config.token.size()))
                text.replace(at, mark.size(), s_.config.token);
        }
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, v);
        res->set(http::field::server, "exboard");
        res->set(http::field::content_type, content_type(file));
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("Referrer-Policy", "no-referrer");
        // The WebSocket address is built from the Host of this request, so the page may connect
        // back under whichever name it was opened.
        res->set("Content-Security-Policy",
                 "default-src 'self'; connect-src 'self' ws://" + host + "; style-src 'self' 'unsafe-inline'; "
                 "img-src 'self' data: blob:; frame-ancestors 'none'");
        res->body() = std::move(text);
        res->prepare_payload();
        // Done after prepare_payload, so Content-Length still gives the size that a GET would
        // return while no body is sent.
        if (req.method() == http::verb::head) res->body().clear();
        res->keep_alive(req.keep_alive());
        write(res);
    }

    void send(http::status status, const std::string& text, unsigned version, bool close_after) {
        auto res = std::make_shared<http::response<http::string_body>>(status, version);
        res->set(http::field::server, "exboard");
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        // HTTP requires a 405 reply to list the methods that are allowed.
        if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
        res->body() = text;
        res->prepare_payload();
        res->keep_alive(!close_after);
        write(res);
    }

    void write(std::shared_ptr<http::response<http::string_body>> res) {
        // Only a connection that has shown the token is counted, so only it gets the longer time
        // to take its reply.
        stream_.expires_after(counted_ ? REPLY_DEADLINE : REQUEST_DEADLINE);
        // async_write keeps a reference to the response, not a copy; the shared pointer in the
        // handler keeps it alive until the write is done.
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                              // need_eof() is true when the reply ends with the connection, as
                              // after a refusal. Otherwise the next request is read.
                              if (ec || res->need_eof()) {
                                  self->close();
                                  return;
                              }
                              self->read();
                          });
    }

    // Ends only the sending side, so the client can still take the last reply. The socket itself
    // closes when the session is destroyed.
    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    WebServer::State& s_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool waiting_ = false, counted_ = false;
    // Meaningful only while waiting_ is true.
    std::list<HttpSession*>::iterator place_;
};

}  // namespace

// Queues itself again after each connection, and also after an error, so one failed accept does
// not stop the server. Closing the acceptor in finish() gives operation_aborted, which ends the
// chain.
void WebServer::State::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec && !finishing) std::make_shared<HttpSession>(*this, std::move(socket))->start();
        accept();
    });
}

// ---- the interface -----------------------------------------------------------------------

WebServer::WebServer(WebServerConfig config, std::string hello_json, CommandSink sink)
    : state_(std::make_shared<State>()) {
    // Everything that can fail comes before the thread starts, so a WebError leaves no thread
    // behind.
    State& s = *state_;
    s.config = std::move(config);
    if (s.config.token.empty()) s.config.token = random_token();
    s.hello = std::move(hello_json);
    s.sink = std::move(sink);
    beast::error_code ec;
    // Takes an address in numbers only; a name such as localhost is not looked up.
    const auto address = asio::ip::make_address(s.config.host, ec);
    if (ec) throw WebError("--web: \"" + s.config.host + "\" is no IP address");
    const tcp::endpoint ep(address, s.config.port);
    const std::string where = s.config.host + ":" + std::to_string(s.config.port);
    s.acceptor.open(ep.protocol(), ec);
    // Each step runs only if those before it succeeded, so `ec` keeps the first failure for the
    // message. reuse_address lets a new run take the port while connections of the last one
    // linger.
    if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(ep, ec);
    if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw WebError("--web: cannot listen on " + where + ": " + ec.message());
    // Asked of the socket, because port 0 in the config means that the system picks one.
    s.port = s.acceptor.local_endpoint().port();
    const std::string p = ":" + std::to_string(s.port);
    if (!address.is_unspecified()) {
        // An IPv6 address stands in brackets in a URL and a Host header, as in [::1]:8080.
        const std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        s.hosts.push_back(shown + p);
        if (address.is_loopback()) s.hosts.push_back("localhost" + p);
    }
    // Queued before the thread starts: run() returns at once when it has no work.
    s.accept();
    // The thread keeps its own share of the state, so the state lasts at least as long as run().
    s.thread = std::thread([st = state_] { st->ioc.run(); });
}

WebServer::~WebServer() {
    // After an explicit finish() the thread has been joined and there is nothing left to do.
    // Otherwise this stops the server without waiting for pages to take what is pending.
    if (state_->thread.joinable()) finish(std::chrono::milliseconds(0));
}

std::string WebServer::url() const {
    const State& s = *state_;
    // `hosts` is empty when listening on every address; the configured host is shown instead.
    std::string host = s.hosts.empty() ? s.config.host + ":" + std::to_string(s.port) : s.hosts.front();
    return "http://" + host + "/?token=" + s.config.token;
}
std::uint16_t WebServer::port() const { return state_->port; }
const std::string& WebServer::token() const { return state_->config.token; }
std::size_t WebServer::pages() const { return state_->open_sockets.load(); }

// Hands the update to the server's thread and returns without waiting for a page. There it goes
// into the history first, for pages that open later, and then to each page that is open now.
void WebServer::publish(PageUpdate update) {
    auto u = std::make_shared<PageUpdate>(std::move(update));
    // A plain pointer: the thread that runs this stops before the state goes, and a handler
    // left in the queue must not keep the state (and so itself) alive.
    asio::post(state_->ioc, [st = state_.get(), u] {
        State& s = *st;
        // Old text is cleared before `keep` adds the new, the same order as in WsSession::push, so
        // that history and pages agree.
        if (u->terminal_replaces) s.history_terminal.clear();
        if (u->terminal1_replaces) s.history_terminal1.clear();
        // Keeps the newest HISTORY_TERMINAL bytes and counts the rest, so that on_accept can tell
        // a late page how much it missed.
        const auto keep = [](std::string& history, std::uint64_t& dropped, const std::string& bytes) {
            history += bytes;
            if (history.size() > HISTORY_TERMINAL) {
                const std::size_t cut = history.size() - HISTORY_TERMINAL;
                history.erase(0, cut);
                dropped += cut;
            }
        };
        keep(s.history_terminal, s.history_terminal_dropped, u->terminal);
        keep(s.history_terminal1, s.history_terminal1_dropped, u->terminal1);
        if (u->terminal_b2_replaces) s.history_terminal_b2.clear();
        keep(s.history_terminal_b2, s.history_terminal_b2_dropped, u->terminal_b2);
        for (const PageEvent& e : u->events) s.history_events.push_back(e);
        while (s.history_events.size() > HISTORY_EVENTS) {
            s.history_events.pop_front();
            ++s.history_events_dropped;
        }
        for (const std::string& c : u->checks) s.history_checks.push_back(c);
        while (s.history_checks.size() > CHECKS_SO_FAR) s.history_checks.pop_front();
        if (!u->status.empty()) s.last_status = u->status;
        const auto sockets = s.sockets;   // a push may close (and so remove) a page
        for (const auto& ws : sockets) ws->push(*u);
    });
}

// Finds the page by its number on the server's thread. If it has gone in the meantime, the answer
// is dropped.
void WebServer::reply(std::uint64_t page, std::string json) {
    asio::post(state_->ioc, [st = state_.get(), page, json = std::move(json)]() mutable {
        for (const auto& ws : st->sockets)
            if (ws->id() == page) {
                ws->note(std::move(json));
                return;
            }
    });
}

// Stops accepting, asks each page to send what it has and close, waits up to flush_for for that,
// then stops and joins the thread. A second call returns at once. It must not be called from the
// sink: that runs on the very thread joined here.
void WebServer::finish(std::chrono::milliseconds flush_for) {
    State& s = *state_;
    if (!s.thread.joinable()) return;
    asio::post(s.ioc, [st = state_.get()] {
        st->finishing = true;
        beast::error_code ec;
        st->acceptor.close(ec);
        const auto sockets = st->sockets;
        for (const auto& ws : sockets) ws->finish();
    });
    const auto until = std::chrono::steady_clock::now() + flush_for;
    // Pages count themselves out in gone(). With flush_for 0 the loop is skipped, and the work
    // posted above may not run at all.
    while (s.open_sockets.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Ends run() even with handlers still queued; those are destroyed with the context.
    s.ioc.stop();
    s.thread.join();
}

WebStats WebServer::stats() const {
    // The copy is made under the lock, so the counters in it belong to one moment.
    std::lock_guard<std::mutex> lock(state_->stats_mutex);
    return state_->stats;
}

}  // namespace exboard
