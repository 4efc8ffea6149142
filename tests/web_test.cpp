// The board's page server: the messages a page may send, the requests it refuses, and a
// WebView on the real EXAM.COM driven by a WebSocket client (Boost.Beast's, as a browser
// would talk). Every wait is on a message or a state, bounded only as a safety net.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "board/history.h"
#include "checks/checks.h"
#include "exam_fixture.h"
#include "lab/lab.h"
#include "machine/cpu.h"
#include "web/message.h"
#include "web/server.h"
#include "web/web_view.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace exboard;

// ---- messages ---------------------------------------------------------------------------------

TEST(WebMessage, CommandsAPageMaySend) {
    PageCommand c = parse_page_message(R"({"t":"type","hex":"61620D"})");
    EXPECT_EQ(c.kind, PageCommand::Kind::Type);
    EXPECT_EQ(c.bytes, "ab\r");
    c = parse_page_message(" { \"hex\" : \"b0a1\" , \"t\":\"type\" } ");
    EXPECT_EQ(c.bytes, "\xB0\xA1");
    EXPECT_EQ(parse_page_message(R"({"t":"pause"})").kind, PageCommand::Kind::Pause);
    EXPECT_EQ(parse_page_message(R"({"t":"resume"})").kind, PageCommand::Kind::Resume);
    EXPECT_EQ(parse_page_message(R"({"t":"restart"})").kind, PageCommand::Kind::Restart);
    c = parse_page_message(R"({"t":"speed","v":"fast"})");
    EXPECT_EQ(c.kind, PageCommand::Kind::Speed);
    EXPECT_TRUE(c.fast);
    EXPECT_FALSE(parse_page_message(R"({"t":"speed","v":"real"})").fast);
    EXPECT_EQ(parse_page_message(R"({"t":"p\u0061use"})").kind, PageCommand::Kind::Pause);
    for (const int irq : {0, 4, 15}) {
        c = parse_page_message(R"({"t":"why","irq":)" + std::to_string(irq) + "}");
        EXPECT_EQ(c.kind, PageCommand::Kind::Why);
        EXPECT_EQ(c.irq, irq);
    }
    EXPECT_EQ(parse_page_message(R"({"t":"now"})").kind, PageCommand::Kind::Now);
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1234567}, std::uint64_t{1} << 53}) {
        c = parse_page_message(R"({"t":"goto","at":)" + std::to_string(at) + "}");
        EXPECT_EQ(c.kind, PageCommand::Kind::GoTo);
        EXPECT_EQ(c.at, at);
    }
}

// Typing names the serial port whose line it goes on; a port the board lacks is refused by
// name, with the ports there are.
TEST(WebMessage, TypingForEachPortTheBoardHas) {
    EXPECT_EQ(parse_page_message(R"({"t":"type","hex":"71"})", 2).port, 0u);
    PageCommand c = parse_page_message(R"({"t":"type","hex":"71","port":1})", 2);
    EXPECT_EQ(c.port, 1u);
    EXPECT_EQ(c.bytes, "q");
    EXPECT_EQ(parse_page_message(R"({"t":"type","hex":"71","port":0})", 2).port, 0u);
    const struct {
        std::string text;
        unsigned ports;
        std::string why;
    } cases[] = {
        {R"({"t":"type","hex":"71","port":2})", 2, "\"port\" \"2\", which the board does not have; its serial ports are 0 (SIO0) to 1 (SIO1)"},
        {R"({"t":"type","hex":"71","port":1})", 1, "\"port\" \"1\", which the board does not have; its serial ports are 0 (SIO0)"},
        {R"({"t":"type","hex":"71","port":-1})", 2, "\"port\" \"-1\""},
        {R"({"t":"type","hex":"71","port":1.0})", 2, "\"port\" \"1.0\""},
        {R"({"t":"type","hex":"71","port":"one"})", 2, "\"port\" \"one\""},
        {R"({"t":"type","hex":"71","port":99999999999999999999})", 2, "which the board does not have"},
    };
    for (const auto& k : cases) {
        try {
            parse_page_message(k.text, k.ports);
            ADD_FAILURE() << "taken: " << k.text;
        } catch (const MessageError& e) {
            EXPECT_NE(std::string(e.what()).find(k.why), std::string::npos) << k.text << " -> " << e.what();
        }
    }
}

// With a second board, typing may name it; its ports are its own. Without one, or a board
// that is neither, it is refused by name.
TEST(WebMessage, TypingForTheSecondBoard) {
    PageCommand c = parse_page_message(R"({"t":"type","hex":"62","board":2})", 2, 2);
    EXPECT_EQ(c.board, 2u);
    EXPECT_EQ(c.port, 0u);
    EXPECT_EQ(c.bytes, "b");
    c = parse_page_message(R"({"t":"type","hex":"62","board":2,"port":1})", 2, 2);
    EXPECT_EQ(c.board, 2u);
    EXPECT_EQ(c.port, 1u);
    EXPECT_EQ(parse_page_message(R"({"t":"type","hex":"62","board":1,"port":1})", 2, 1).board, 1u);
    EXPECT_EQ(parse_page_message(R"({"t":"type","hex":"62"})", 2, 2).board, 1u);
    const struct {
        std::string text;
        unsigned ports, ports2;
        std::string why;
    } cases[] = {
        {R"({"t":"type","hex":"62","board":2})", 2, 0, "\"board\" 2, but this run has one board (--board2 gives it a second)"},
        {R"({"t":"type","hex":"62","board":3})", 2, 2, "\"board\" \"3\"; a board is 1, or 2 for the second"},
        {R"({"t":"type","hex":"62","board":"two"})", 2, 2, "\"board\" \"two\"; a board is 1"},
        {R"({"t":"type","hex":"62","board":0})", 2, 2, "\"board\" \"0\""},
        {R"({"t":"type","hex":"62","board":2.0})", 2, 2, "\"board\" \"2.0\""},
        {R"({"t":"type","hex":"62","board":2,"port":1})", 2, 1,
         "\"port\" \"1\", which board 2 does not have; its serial ports are 0 (SIO0)"},
        {R"({"t":"type","hex":"62","board":1,"port":1})", 1, 2, "which the board does not have; its serial ports are 0 (SIO0)"},
    };
    for (const auto& k : cases) {
        try {
            parse_page_message(k.text, k.ports, k.ports2);
            ADD_FAILURE() << "taken: " << k.text;
        } catch (const MessageError& e) {
            EXPECT_NE(std::string(e.what()).find(k.why), std::string::npos) << k.text << " -> " << e.what();
        }
    }
}

TEST(WebMessage, RefusedWithWhatWasWrong) {
    const struct {
        std::string text, why;
    } cases[] = {
        {"", "a message is a JSON object"},
        {"[1]", "a message is a JSON object"},
        {"{\"t\":\"pause\"", "expected ',' or '}'"},
        {"{\"t\":\"pause\"} x", "text after the object"},
        {"{t:\"pause\"}", "expected a key in quotes"},
        {"{\"t\":\"pause\",\"t\":\"resume\"}", "given twice"},
        {"{\"t\":{\"a\":1}}", "no objects or arrays"},
        {"{\"t\":\"pa\nuse\"}", "control character"},
        {"{\"t\":\"\\q\"}", "unknown escape"},
        {"{\"t\":\"\\ud800\"}", "lone high surrogate"},
        {"{\"t\":01}", "expected ',' or '}'"},
        {"{\"t\":1.}", "digits after '.'"},
        {"{}", "no \"t\""},
        {"{\"t\":\"reboot\"}", "unknown message \"reboot\""},
        {"{\"t\":\"pause\",\"x\":1}", "unknown key \"x\""},
        {"{\"t\":\"type\"}", "needs \"hex\""},
        {"{\"t\":\"type\",\"hex\":\"616\"}", "odd number"},
        {"{\"t\":\"type\",\"hex\":\"6g\"}", "no hex digit"},
        {"{\"t\":\"type\",\"hex\":\"\"}", "no bytes"},
        {"{\"t\":\"speed\",\"v\":\"warp\"}", "\"real\" or \"fast\""},
        {"{\"t\":\"why\"}", "\"why\" needs \"irq\""},
        {"{\"t\":\"why\",\"irq\":16}", "from 0 to 15, not \"16\""},
        {"{\"t\":\"why\",\"irq\":-1}", "from 0 to 15, not \"-1\""},
        {"{\"t\":\"why\",\"irq\":4.0}", "from 0 to 15, not \"4.0\""},
        {"{\"t\":\"why\",\"irq\":99999999999999999999}", "from 0 to 15"},
        {"{\"t\":\"why\",\"irq\":true}", "from 0 to 15, not \"true\""},
        {"{\"t\":\"why\",\"irq\":4,\"at\":1}", "unknown key \"at\""},
        {"{\"t\":\"goto\"}", "\"goto\" needs \"at\""},
        {"{\"t\":\"goto\",\"at\":-5}", "whole count of instructions, not \"-5\""},
        {"{\"t\":\"goto\",\"at\":1.5}", "not \"1.5\""},
        {"{\"t\":\"goto\",\"at\":1e3}", "not \"1e3\""},
        {"{\"t\":\"goto\",\"at\":9007199254740993}", "not \"9007199254740993\""},
        {"{\"t\":\"goto\",\"at\":99999999999999999999}", "whole count of instructions"},
        {"{\"t\":\"now\",\"at\":1}", "unknown key \"at\""},
        {"{\"t\":\"type\",\"hex\":\"" + std::string(2 * (MAX_TYPED_PER_MESSAGE + 1), 'a') + "\"}", "more than 1024 bytes"},
        {std::string(MAX_MESSAGE + 1, ' '), "at most 4096"},
        {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"g\":7,\"h\":8,\"i\":9}", "more than 8 keys"},
    };
    for (const auto& k : cases) {
        try {
            parse_page_message(k.text);
            ADD_FAILURE() << "taken: " << k.text.substr(0, 60);
        } catch (const MessageError& e) {
            EXPECT_NE(std::string(e.what()).find(k.why), std::string::npos) << k.text.substr(0, 60) << " -> " << e.what();
        }
    }
}

TEST(WebMessage, JsonTextAndBase64) {
    // Bytes are escaped one by one: 0xB0 becomes the code point of the same value, and control
    // characters without a short form get four hex digits.
    EXPECT_EQ(json_escape("a\"b\\c\n\x01\xB0"), "a\\\"b\\\\c\\n\\u0001\\u00b0");
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    // The length is given because the zero byte would otherwise end the string. The 24 bits FF 00
    // 80 split into 63, 48, 2 and 0, which are '/', 'w', 'C' and 'A'.
    EXPECT_EQ(base64(std::string("\xFF\x00\x80", 3)), "/wCA");
}

TEST(WebFiles, OnlyThePagesOwnFiles) {
    EXPECT_EQ(static_file_for("/"), "index.html");
    EXPECT_EQ(static_file_for("/page.js"), "page.js");
    EXPECT_EQ(static_file_for("/cpu.js"), "cpu.js");
    EXPECT_EQ(static_file_for("/xterm/xterm.js"), "node_modules/@xterm/xterm/lib/xterm.js");
    for (const char* p : {"/../CMakeCache.txt", "/web/../exboard", "/node_modules/", "/page.js/", "//page.js",
                          "/package.json", "/.files", "/xterm/", "/index.html/.."})
        EXPECT_EQ(static_file_for(p), "") << p;
    RequestTarget t = parse_target("/%70age.js?x=1&token=ab%63d");
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.path, "/page.js");
    EXPECT_EQ(t.token, "abcd");
    EXPECT_FALSE(parse_target("page.js").ok);
    EXPECT_FALSE(parse_target("/%2").ok);
    EXPECT_FALSE(parse_target("/%zz").ok);
}

// A port alone listens on the loopback address, and an IPv6 address needs brackets to keep its
// colons apart from the one before the port. That is why ":::80" is refused, as is 65536, one more
// than a port can hold.
TEST(WebListen, HostAndPort) {
    std::string h;
    std::uint16_t p = 0;
    parse_listen("8080", h, p);
    EXPECT_EQ(h, "127.0.0.1");
    EXPECT_EQ(p, 8080);
    parse_listen("localhost:0", h, p);
    EXPECT_EQ(h, "127.0.0.1");
    EXPECT_EQ(p, 0);
    parse_listen("0.0.0.0:81", h, p);
    EXPECT_EQ(h, "0.0.0.0");
    parse_listen("[::1]:9000", h, p);
    EXPECT_EQ(h, "::1");
    EXPECT_EQ(p, 9000);
    for (const char* bad : {"", "x", "65536", "1.2.3.4:", ":::80", "[::1]80", "8080a"})
        EXPECT_THROW(parse_listen(bad, h, p), std::invalid_argument) << bad;
}

// ---- the server on the real program -----------------------------------------------------------

// EXAM.COM on a board with a page; the test's thread is the board's.
struct PageOnBoard {
    // Declared before view, so the board is there when the view is built on it and is destroyed
    // after it.
    examtest::ExamBoard exam;
    std::unique_ptr<WebView> view;

    PageOnBoard() {
        WebOptions o;
        o.listen = "0";
        o.root = WEB_ROOT;
        view = std::make_unique<WebView>(exam.board(), o, EXAM_COM_PATH, EXAM_ELF_PATH, false);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(view->port()); }
    std::string token() const {
        const std::string u = view->url();
        return u.substr(u.find("token=") + 6);
    }
};

// Opens a fresh connection for one request. The Host header is passed separately from the address
// connected to, so a test can send a wrong one. The call blocks the thread that also drives the
// board, so the server has to answer while the board stands still.
http::response<http::string_body> request(const std::string& host, std::uint16_t port, http::request<http::string_body> req) {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    req.set(http::field::host, host);
    // Sets Content-Length from the body, which the POST test needs.
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return res;
}

// The 11 stands for HTTP/1.1. An empty host means the server's real one.
http::response<http::string_body> get(PageOnBoard& p, const std::string& target, const std::string& host = "") {
    http::request<http::string_body> req(http::verb::get, target, 11);
    return request(host.empty() ? p.host() : host, p.view->port(), std::move(req));
}

// Raw bytes to the port, the reply's status line back.
std::string raw_status(std::uint16_t port, const std::string& bytes) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(bytes));
    std::string got(256, '\0');
    // With an error code the read does not throw, so a connection closed without an answer gives
    // an empty status line and a readable test failure.
    beast::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(got), ec);
    got.resize(n);
    return got.substr(0, got.find("\r\n"));
}

TEST(WebServer, RequestsNeedTheToken) {
    PageOnBoard p;
    const std::string t = p.token();
    EXPECT_EQ(t.size(), 32u);
    auto r = get(p, "/");
    EXPECT_EQ(r.result_int(), 403);
    EXPECT_NE(r.body().find("access token"), std::string::npos);
    EXPECT_EQ(get(p, "/page.js?token=" + std::string(t.size(), '0')).result_int(), 403);
    r = get(p, "/?token=" + t);
    ASSERT_EQ(r.result_int(), 200);
    // No cookie: a browser would hand it to every server on 127.0.0.1, whatever its port.
    EXPECT_EQ(r.count(http::field::set_cookie), 0u) << r[http::field::set_cookie];
    // The page asks for its own files with the token in their URLs, and gets them.
    for (const std::string file : {"xterm/xterm.css", "page.css", "xterm/xterm.js", "page.js"}) {
        const std::string url = file + "?token=" + t;
        EXPECT_NE(r.body().find("\"" + url + "\""), std::string::npos) << file << " in\n" << r.body();
        const auto f = get(p, "/" + url);
        EXPECT_EQ(f.result_int(), 200) << file;
        EXPECT_EQ(f.count(http::field::set_cookie), 0u) << file;
    }
    EXPECT_EQ(r.body().find("{{"), std::string::npos) << "a mark left unfilled";
    // A cookie with the token opens nothing.
    http::request<http::string_body> req(http::verb::get, "/xterm/xterm.js", 11);
    req.set(http::field::cookie, "exboard_token_" + std::to_string(p.view->port()) + "=" + t + "; exboard_token=" + t);
    r = request(p.host(), p.view->port(), req);
    EXPECT_EQ(r.result_int(), 403);
    r = get(p, "/xterm/xterm.js?token=" + t);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[http::field::content_type], "text/javascript; charset=utf-8");
    EXPECT_GT(r.body().size(), 100'000u);
}

TEST(WebServer, RefusalsSayWhy) {
    PageOnBoard p;
    // Every request made with get() below carries a valid token, so the refusals are about the
    // path or the host.
    const std::string t = "?token=" + p.token();
    EXPECT_EQ(get(p, "/../CMakeCache.txt" + t).result_int(), 404);
    // %2e%2e decodes to "..", so the check has to hold after decoding as well.
    EXPECT_EQ(get(p, "/%2e%2e/exboard" + t).result_int(), 404);
    EXPECT_EQ(get(p, "/node_modules/" + t).result_int(), 404);
    EXPECT_EQ(get(p, "/ws" + t).result_int(), 400);   // no upgrade
    // The connection goes to the right address and the token is good; the foreign Host header
    // alone earns the 421.
    auto r = get(p, "/" + t, "evil.example:80");
    EXPECT_EQ(r.result_int(), 421);
    http::request<http::string_body> post(http::verb::post, "/" + t, 11);
    post.body() = "x";
    r = request(p.host(), p.view->port(), post);
    EXPECT_EQ(r.result_int(), 405);
    EXPECT_EQ(r[http::field::allow], "GET, HEAD");
    const std::uint16_t port = p.view->port();
    EXPECT_EQ(raw_status(port, "HELLO\r\n\r\n"), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(raw_status(port, "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(10000, 'a') + "\r\n\r\n"),
              "HTTP/1.1 431 Request Header Fields Too Large");
    // The body is announced but never sent: the server must refuse on the header and not wait for
    // 5000 bytes.
    EXPECT_EQ(raw_status(port, "GET / HTTP/1.1\r\nHost: " + p.host() + "\r\nContent-Length: 5000\r\n\r\n"),
              "HTTP/1.1 413 Payload Too Large");
    const WebStats s = p.view->stats();
    // One for each refusal above: three 404, two 400, and one each of 421, 405, 431 and 413.
    EXPECT_GE(s.refused, 9u);
    // The board ran on regardless.
    EXPECT_TRUE(p.exam.run_until_text("ExamSpecial"));
}

class Socket {
public:
    // `receive_buffer`: the kernel's buffer for this end (0: its default), small for a slow page.
    template <class Page>   // PageOnBoard or another board with a page
    Socket(Page& p, const std::string& origin, const std::string& token, int receive_buffer = 0) : ws_(ioc_) {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.open(tcp::v4());
        if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p.view->port()));
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(20));   // a safety net only
        ws_.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
        ws_.handshake(res_, p.host(), "/ws?token=" + token);
    }
    // The next text message.
    std::string read() {
        beast::flat_buffer b;
        ws_.read(b);
        return beast::buffers_to_string(b.data());
    }
    // Reads until a message holds `needle`.
    std::string read_until(const std::string& needle) {
        for (;;) {
            std::string m = read();
            if (m.find(needle) != std::string::npos) return m;
        }
    }
    void send(const std::string& text) { ws_.write(asio::buffer(text)); }
    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

private:
    // Declared before ws_, which is built on it and has to be destroyed first.
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type res_;
};

// The first two have a good token but a foreign or "null" origin, the third the right origin but a
// bad token. Each part alone has to be enough for a refusal.
TEST(WebServer, WebSocketFromAnotherOriginOrWithoutTokenIsRefused) {
    PageOnBoard p;
    for (const auto& [origin, token] : std::vector<std::pair<std::string, std::string>>{
             {"http://evil.example", p.token()}, {"null", p.token()}, {"http://" + p.host(), "nope"}}) {
        try {
            Socket s(p, origin, token);
            ADD_FAILURE() << "accepted from " << origin;
        } catch (const beast::system_error& e) {
            // The handshake fails with this code when the server answers the upgrade with an
            // ordinary HTTP response.
            EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << origin << ": " << e.what();
        }
    }
    // The right origin and token together get in, so the refusals above are not just a server that
    // accepts nobody.
    Socket ok(p, "http://" + p.host(), p.token());
    EXPECT_NE(ok.read().find("\"t\":\"hello\""), std::string::npos);
}

// The board runs on the test's thread; the page talks from another.
struct BoardThread {
    PageOnBoard& p;
    // Written by one thread and read by the other, hence atomic. It is declared before t so that
    // it is set before the thread starts.
    std::atomic<bool> stop{false};
    std::thread t;
    explicit BoardThread(PageOnBoard& page) : p(page) {
        t = std::thread([this] {
            while (!stop && p.exam->state() == RunState::Running) p.exam->run_for(p.exam.tick_period());
        });
    }
    // After the join the test's thread has the board to itself again and may read it directly.
    ~BoardThread() {
        stop = true;
        t.join();
    }
};

// Connections that never show the token: some send nothing, some stop half-way through a
// request line or header, some ask without the token and never read the answer. However many,
// a page with the token still gets its files and its WebSocket.
TEST(WebServer, IdleConnectionsWithoutTheTokenDoNotLockThePageOut) {
    PageOnBoard p;
    const std::uint16_t port = p.view->port();
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    const std::string partial[] = {"", "GET /?tok", "GET / HTTP/1.1\r\nHost: " + p.host() + "\r\nX-Slow: ",
                                   "GET / HTTP/1.1\r\nHost: " + p.host() + "\r\n\r\n"};
    const auto open_idle = [&](std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            auto s = std::make_unique<tcp::socket>(ioc);
            s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            const std::string& bytes = partial[k % std::size(partial)];
            if (!bytes.empty()) asio::write(*s, asio::buffer(bytes));
            idle.push_back(std::move(s));
        }
    };
    const auto page_works = [&](const std::string& when) {
        const std::string t = "?token=" + p.token();
        EXPECT_EQ(get(p, "/" + t).result_int(), 200) << when;
        EXPECT_EQ(get(p, "/page.js" + t).result_int(), 200) << when;
        Socket ws(p, "http://" + p.host(), p.token());
        EXPECT_NE(ws.read().find("\"t\":\"hello\""), std::string::npos) << when;
    };
    // More than the 32 a page may have, and fewer than may wait: none is dropped.
    open_idle(40);
    page_works("with 40 idle connections");
    // Far more than may wait: the oldest go first, and the page still gets in.
    open_idle(200);
    page_works("with 240 idle connections opened");
    // Of the 240, the 60 that asked without the token were answered and closed; of the rest,
    // no more than 64 may still wait.
    EXPECT_GE(p.view->stats().dropped_waiting, 240u - 60u - 64u);
    // The first of them was closed by the server (it reads the end, or a reset).
    char b[64];
    beast::error_code ec;
    idle.front()->read_some(asio::buffer(b), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // The board ran on through it all.
    EXPECT_TRUE(p.exam.run_until_text("ExamSpecial"));
}

TEST(WebServer, TypingPausingAndRestartingFromThePage) {
    PageOnBoard p;
    ASSERT_TRUE(p.exam.run_until_text("ExamSpecial"));
    Socket s(p, "http://" + p.host(), p.token());
    std::string hello = s.read();
    EXPECT_NE(hello.find("\"rx_buf\""), std::string::npos);
    // The page names the program and the ELF twin its symbols came from by their file names.
    EXPECT_NE(hello.find("\"program\":\"EXAM.COM\",\"elf\":\"exam.elf\""), std::string::npos) << hello;
    {
        BoardThread b(p);
        // The page that comes late is given the terminal from its start.
        std::string first;
        do first = s.read_until("\"t\":\"upd\"");
        while (first.find("\"term\":\"\"") != std::string::npos);
        EXPECT_NE(first.find("\"term\":\"" + base64("\r\n\r\nExamSpecial").substr(0, 16)), std::string::npos);
        s.send(R"({"t":"type","hex":"61"})");
        s.read_until("\"exp\":\"ExamSpecial\"");
        s.send(R"({"t":"pause"})");
        s.read_until("\"state\":\"paused\"");
        // Held: virtual time stands still while the page looks.
        const std::string a = s.read_until("\"state\":\"paused\"");
        const std::string b2 = s.read_until("\"state\":\"paused\"");
        auto now_of = [](const std::string& m) { return m.substr(m.find("\"now\":"), 20); };
        EXPECT_EQ(now_of(a), now_of(b2));
        s.send(R"({"t":"resume"})");
        s.read_until("\"state\":\"running\"");
        s.send(R"({"t":"bogus"})");
        EXPECT_NE(s.read_until("\"t\":\"error\"").find("unknown message"), std::string::npos);
        s.send(R"({"t":"restart"})");
        // The status says when the restart was (the page marks it in its terminal): a time in
        // the run, no later than the status's own.
        const std::string restarted = s.read_until("\"restarts\":1");
        const auto number_after = [&restarted](const std::string& key) {
            const auto at = restarted.find("\"" + key + "\":");
            return at == std::string::npos ? 0ull : std::stoull(restarted.substr(at + key.size() + 3));
        };
        EXPECT_GT(number_after("restart_at"), 0u) << restarted;
        EXPECT_LE(number_after("restart_at"), number_after("now")) << restarted;
    }
    // The typed 'a' reached the line and was echoed; after the restart the banner came again.
    const std::string text = p.exam->terminal_text();
    EXPECT_NE(text.find("a"), std::string::npos);
    const auto first_banner = text.find("ExamSpecial");
    ASSERT_NE(first_banner, std::string::npos);
    EXPECT_TRUE(p.exam.run_until_text("ExamSpecial", p.exam->terminal().size() - (text.size() - first_banner) + 1));
}

// A loop that sleeps between events (the paced session) polls the view's wake descriptor: a
// page's command makes it readable, and once read empty it is quiet again; the board takes
// the command between its slices.
TEST(WebServer, APageCommandWakesALoopThatSleeps) {
    // No board thread here: the test's thread plays the sleeping loop, first waiting on the
    // descriptor and then running the board.
    PageOnBoard p;
    ASSERT_TRUE(p.exam.run_until_text(examtest::special_opening()));
    const int fd = p.view->wake_fd();
    ASSERT_GE(fd, 0);
    pollfd w{fd, POLLIN, 0};
    Socket s(p, "http://" + p.host(), p.token());
    s.read();   // the hello
    // A timeout of 0 asks for the state now. Connecting and the hello must not count as a command.
    EXPECT_EQ(poll(&w, 1, 0), 0) << "awake with nothing from the page";
    s.send(R"({"t":"type","hex":"61"})");
    ASSERT_EQ(poll(&w, 1, 20000), 1) << "the page's key did not wake the loop";
    // The descriptor hands out an eight-byte count, and reading it sets it back to zero. One
    // command gives 1.
    std::uint64_t count = 0;
    ASSERT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(poll(&w, 1, 0), 0) << "still awake once read empty";
    // Taken before the board runs on, so an 'a' in the text already printed does not count.
    const std::size_t mark = p.exam.mark();
    EXPECT_TRUE(p.exam.run_until_text("a", mark)) << "the page's key did not reach the program";
}

TEST(WebServer, OversizedAndFloodingPagesAreCutOffAndTheBoardRunsOn) {
    PageOnBoard p;
    {
        Socket big(p, "http://" + p.host(), p.token());
        big.read();
        // One byte over the limit, the smallest message that has to be cut off.
        big.send(std::string(MAX_MESSAGE + 1, ' '));
        try {
            // Updates sent before the close may still be on their way, so reading goes on until
            // the close ends the loop with an exception.
            for (;;) big.read();
        } catch (const beast::system_error& e) {
            EXPECT_EQ(e.code(), websocket::error::closed) << e.what();
            EXPECT_EQ(big.ws().reason().code, websocket::close_code::too_big);
        }
    }
    {
        Socket flood(p, "http://" + p.host(), p.token());
        flood.read();
        try {
            // The server may close while this is still sending, so the exception can come from a
            // send as well as from a read. That is why the close reason is checked here and not
            // the error code.
            for (int k = 0; k < 5000; ++k) flood.send(R"({"t":"resume"})");
            for (;;) flood.read();
        } catch (const beast::system_error& e) {
            EXPECT_EQ(flood.ws().reason().code, websocket::close_code::policy_error) << e.what();
            EXPECT_NE(std::string(flood.ws().reason().reason.c_str()).find("messages a second"), std::string::npos);
        }
    }
    EXPECT_TRUE(p.exam.run_until_text("ExamSpecial"));
    // One for the oversized message and at least one for the flood.
    EXPECT_GE(p.view->stats().messages_refused, 2u);
}

TEST(WebServer, ASlowPageGetsMergedUpdatesAndTheBoardDoesNotWait) {
    PageOnBoard p;
    // The small receive buffer fills after little data, so the backlog builds up soon.
    Socket slow(p, "http://" + p.host(), p.token(), 16384);
    slow.read();
    // The page reads nothing more: once the kernel's buffers are full, the board's updates
    // for it are merged while the board runs on. The wall-clock bound is only a safety net.
    const vtime start = p.exam->now();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The board runs on this same thread. If an update waited for the page, this loop would never
    // get on, because nobody is reading.
    while (p.view->stats().coalesced == 0 && std::chrono::steady_clock::now() < give_up)
        p.exam->run_for(p.exam.tick_period());
    // Tells a merge from the loop having run out of time.
    ASSERT_GT(p.view->stats().coalesced, 0u);
    EXPECT_GT(p.exam->now(), start);
    // When the page reads again it is told how many updates were merged for it.
    std::string m;
    // Updates queued before the backlog report zero merges and come first, so they are skipped.
    // The closing brace belongs to the pattern because merged is the last key in the message.
    do m = slow.read_until("\"merged\":");
    while (m.find("\"merged\":0}") != std::string::npos);
    EXPECT_EQ(m.find("\"merged\":0"), std::string::npos) << m.substr(m.size() - 60);
}

// The bytes of a base64 text (the page's "term").
std::string from_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, n = 0;
    for (char c : text) {
        const auto v = alphabet.find(c);
        if (v == std::string::npos) break;   // '=' ends it
        bits = (bits << 6) | static_cast<unsigned>(v);
        n += 6;
        if (n >= 8) {
            n -= 8;
            out.push_back(static_cast<char>((bits >> n) & 0xFF));
        }
    }
    return out;
}

// An update's terminal bytes and what it says was dropped before them.
struct TermUpdate {
    std::string bytes;
    std::uint64_t dropped = 0;
};
TermUpdate term_of(const std::string& m) {
    TermUpdate u;
    const auto t = m.find("\"term\":\"") + 8;
    u.bytes = from_base64(m.substr(t, m.find('"', t) - t));
    const auto d = m.find("\"drop\":{\"term\":");
    if (d != std::string::npos) u.dropped = std::stoull(m.substr(d + 15));
    return u;
}

// A page that opens after the program has printed more than a page is given of the past
// gets the last of it, exactly the bytes that came last, and is told how many came before.
// The board runs on a thread of its own while it lives (and is joined however the test goes).
struct Running {
    Board& board;
    std::atomic<bool> stop{false};
    std::thread t{[this] {
        while (!stop) board.run_for(board.time().tick_period());
    }};
    ~Running() {
        stop = true;
        t.join();
    }
};

// A small program of the tests' own on a board with a page.
struct ProgramPage {
    Board board;
    std::unique_ptr<WebView> view;
    explicit ProgramPage(const char* path) {
        board.load_com(Board::read_com_file(path));
        WebOptions o;
        o.listen = "0";
        o.root = WEB_ROOT;
        view = std::make_unique<WebView>(board, o, path, "", false);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(view->port()); }
    std::string token() const {
        const std::string u = view->url();
        return u.substr(u.find("token=") + 6);
    }
};

TEST(WebServer, APageThatOpensLateGetsTheLastOfTheTerminalAndHowMuchCameBefore) {
    ProgramPage p(PRINT_FOREVER_COM_PATH);
    std::string all;   // written by the board's thread only
    p.board.on_terminal_byte([&all](const TerminalByte& t) { all.push_back(static_cast<char>(t.byte)); });
    Socket early(p, "http://" + p.host(), p.token());
    early.read();   // hello
    TermUpdate late;
    {
        // The board runs on a thread of its own until the late page has had its first update.
        Running running{p.board};
        // The early page follows until twice what a late one is given has been published.
        std::uint64_t seen = 0;
        while (seen < 2 * WebServer::TERMINAL_SO_FAR) {
            const TermUpdate u = term_of(early.read_until("\"t\":\"upd\""));
            seen += u.dropped + u.bytes.size();
        }
        Socket s(p, "http://" + p.host(), p.token());
        s.read();   // hello
        std::string first;
        do first = s.read_until("\"t\":\"upd\"");
        while (first.find("\"term\":\"\"") != std::string::npos);
        late = term_of(first);
    }
    EXPECT_GT(late.dropped, 0u);
    EXPECT_GE(late.bytes.size(), WebServer::TERMINAL_SO_FAR);
    ASSERT_LE(late.dropped + late.bytes.size(), all.size());
    EXPECT_TRUE(all.compare(late.dropped, late.bytes.size(), late.bytes) == 0)
        << "the late page's terminal is not the stream's bytes from " << late.dropped;
    EXPECT_EQ(late.bytes.find("first line"), std::string::npos);
}

// An LED toggled far faster than the board keeps changes of it still shows its brightness:
// the blinking loop keeps it lit two instructions in five.
TEST(WebServer, AnLedToggledFasterThanItsHistoryKeepsShowsItsDuty) {
    ProgramPage p(LED_BLINK_COM_PATH);
    Socket s(p, "http://" + p.host(), p.token());
    s.read();   // hello
    std::string m;
    {
        Running running{p.board};
        // Past the first window of the LED's duty, with the history long since full.
        do m = s.read_until("\"duty\":");
        while (std::stod(m.substr(m.find("\"now\":") + 6)) < 2.0 * p.board.time().cpu_ips);
    }
    const double duty = std::stod(m.substr(m.find("\"duty\":") + 7));
    EXPECT_NEAR(duty, 0.4, 0.02) << m.substr(m.find("\"duty\":"), 20);
}

// What a JSON text says after `key` up to the end of the object or array that follows it
// (the text is the server's own, so a string holds no unbalanced brace).
std::string part_of(const std::string& m, const std::string& key) {
    const auto at = m.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size() + 3;
    int depth = 0;
    for (std::size_t k = from; k < m.size(); ++k) {
        if (m[k] == '{' || m[k] == '[') ++depth;
        if (m[k] == '}' || m[k] == ']') --depth;
        if (depth == 0) return m.substr(from, k + 1 - from);
    }
    return {};
}

// The decoded bytes of an update's base64 field `key` ("" when it has none).
std::string bytes_of(const std::string& m, const std::string& key) {
    const auto at = m.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size() + 4;
    return from_base64(m.substr(from, m.find('"', from) - from));
}

// SIO1 set to 9600 bit/s while SIO0 runs at 19200: the status carries both UARTs' registers;
// the hello offers "why" for all sixteen lines and says what drives each; the answer for
// SIO1's IRQ3 and a slave line comes from the checks. A run of one board has no board 2.
TEST(WebServer, BothSerialUnitsAndEveryIrqLine) {
    ProgramPage p(SIO1_ECHO_COM_PATH);
    Checks checks(p.board);
    p.view->show_checks(checks);
    Socket s(p, "http://" + p.host(), p.token());
    const std::string hello = s.read();
    EXPECT_NE(hello.find("\"irqs\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"), std::string::npos) << hello;
    EXPECT_NE(hello.find("\"wires\":[\"TMROUT0, the tick\",\"\",\"the slave controller\",\"SIO1\",\"SIO0\",\"\",\"\",\"\","
                         "\"\",\"\",\"TMROUT1\",\"TMROUT2\",\"\",\"\",\"\",\"\"]"),
              std::string::npos)
        << hello;
    EXPECT_NE(hello.find("\"uart_hz\":1843200"), std::string::npos) << hello;
    EXPECT_NE(hello.find("\"board2\":null"), std::string::npos) << hello;
    std::string m, why3, why10;
    {
        Running running{p.board};
        do m = s.read_until("\"t\":\"upd\"");
        while (part_of(part_of(m, "sio1"), "uart").find("\"ier\":1,") == std::string::npos);
        s.send(R"({"t":"why","irq":3})");
        why3 = s.read_until("\"t\":\"why\"");
        s.send(R"({"t":"why","irq":10})");
        why10 = s.read_until("\"t\":\"why\"");
    }
    const std::string sio0 = part_of(m, "uart"), sio1 = part_of(part_of(m, "sio1"), "uart");
    EXPECT_NE(sio0.find("\"lcr\":3,"), std::string::npos) << sio0;
    EXPECT_NE(sio0.find("\"div\":6}"), std::string::npos) << sio0;
    EXPECT_NE(sio1.find("\"lcr\":3,"), std::string::npos) << sio1;
    EXPECT_NE(sio1.find("\"div\":12}"), std::string::npos) << sio1;
    EXPECT_EQ(m.find("\"b2\":"), std::string::npos) << m;
    EXPECT_NE(why3.find("\"irq\":3"), std::string::npos) << why3;
    EXPECT_NE(why3.find("device: the serial unit SIO1"), std::string::npos) << why3;
    EXPECT_NE(why10.find("device: the timer, counter 1 (TMROUT1)"), std::string::npos) << why10;
    EXPECT_NE(why10.find("IMR bit 2: 1, masked"), std::string::npos) << why10;
}

// Two boards on a cable, each running cable_talk_key, with a page of the first: the page is
// told of board 2, shown what its SIO0 sends and its parts; a key the page types for board 2
// ends board 2's program alone.
TEST(WebServer, TheSecondBoardOfALab) {
    Board a, b;
    a.load_com(Board::read_com_file(CABLE_TALK_KEY_COM_PATH));
    b.load_com(Board::read_com_file(CABLE_TALK_KEY_COM_PATH));
    Lab lab(a, b, CablePorts{1, 1});
    struct Page {
        std::unique_ptr<WebView> view;
        std::string host() const { return "127.0.0.1:" + std::to_string(view->port()); }
    } p;
    WebOptions o;
    o.listen = "0";
    o.root = WEB_ROOT;
    p.view = std::make_unique<WebView>(a, o, "labs/A.COM", "", false, WebSecondBoard{&b, "labs/B.COM"});
    const std::string u = p.view->url();
    Socket s(p, "http://" + p.host(), u.substr(u.find("token=") + 6));
    const std::string hello = s.read();
    EXPECT_NE(hello.find("\"board2\":{\"program\":\"B.COM\",\"ports\":2}"), std::string::npos) << hello;
    std::string term1, term2, m;
    const auto next = [&] {
        m = s.read_until("\"t\":\"upd\"");
        term1 += bytes_of(m, "term");
        term2 += bytes_of(m, "term_b2");
    };
    {
        Running running{a};
        do next();
        while (term2.find("press a key") == std::string::npos);
        const std::string b2 = part_of(m, "b2");
        EXPECT_EQ(b2.rfind("{\"program\":\"B.COM\",\"now\":", 0), 0u) << b2;
        EXPECT_NE(b2.find("\"state\":\"running\""), std::string::npos) << b2;
        EXPECT_NE(part_of(part_of(b2, "sio1"), "uart").find("\"div\":12}"), std::string::npos) << b2;
        EXPECT_NE(part_of(b2, "slave").find("\"imr\":"), std::string::npos) << b2;
        s.send(R"({"t":"type","hex":"62","board":2})");
        do next();
        while (part_of(m, "b2").find("\"state\":\"exited\",\"exit\":0") == std::string::npos);
        // A key for board 2 once its program has ended reaches nobody, and the status says so.
        s.send(R"({"t":"type","hex":"63","board":2})");
        do next();
        while (m.find("\"typed_dropped\":1,") == std::string::npos);
    }
    EXPECT_NE(term2.find("got: hello over the cable\r\npress a key\r\nkey: b"), std::string::npos) << term2;
    EXPECT_NE(term1.find("got: hello over the cable\r\npress a key"), std::string::npos) << term1;
    EXPECT_EQ(term1.find("key:"), std::string::npos) << term1;
    EXPECT_EQ(a.state(), RunState::Running);
    EXPECT_EQ(b.state(), RunState::Exited);
    EXPECT_NE(m.find("\"drop\":{\"term\":0,\"term1\":0,\"term_b2\":0,"), std::string::npos) << m;
}

// The first board put back in its history: board 2's pane is replaced by what board 2 had
// sent by its own instant then (the first board's, when the history puts both back; its
// present, when it stays there), and nothing of it is lost.
TEST(WebServer, TheSecondBoardsPaneOnAMoveInTheHistory) {
    Board a, b;
    a.load_com(Board::read_com_file(CABLE_TALK_KEY_COM_PATH));
    b.load_com(Board::read_com_file(CABLE_TALK_KEY_COM_PATH));
    Lab lab(a, b, CablePorts{1, 1});
    HistoryConfig hc;
    hc.span = a.time().from_seconds(60);
    hc.paced_by_host = false;
    BoardHistory history(a, hc);
    struct Page {
        std::unique_ptr<WebView> view;
        std::string host() const { return "127.0.0.1:" + std::to_string(view->port()); }
    } p;
    WebOptions o;
    o.listen = "0";
    o.root = WEB_ROOT;
    p.view = std::make_unique<WebView>(a, o, "A.COM", "", false, WebSecondBoard{&b, "B.COM"});
    p.view->use_history(&history);
    const std::string u = p.view->url();
    Socket s(p, "http://" + p.host(), u.substr(u.find("token=") + 6));
    s.read();   // hello
    std::string term2, m;
    {
        Running running{a};
        do {
            m = s.read_until("\"t\":\"upd\"");
            term2 += bytes_of(m, "term_b2");
        } while (term2.find("press a key") == std::string::npos);
        s.send(R"({"t":"goto","at":1000})");
        m = s.read_until("\"term_b2_replaces\":true");
    }
    std::string expected;
    for (const TerminalByte& t : b.terminal())
        if (t.when <= b.now()) expected += static_cast<char>(t.byte);
    EXPECT_TRUE(history.in_past());
    EXPECT_EQ(bytes_of(m, "term_b2"), expected) << m;
    EXPECT_NE(part_of(m, "b2").find("\"now\":" + std::to_string(b.now()) + ","), std::string::npos) << m;
}

// ---- the board at an instant of its history ----------------------------------------------

// A program's page with the board's history behind it, the board driven by the test's thread.
struct PageWithHistory : ProgramPage {
    BoardHistory history;
    explicit PageWithHistory(const char* path) : ProgramPage(path), history(board, config(board)) {
        view->use_history(&history);
    }
    static HistoryConfig config(const Board& b) {
        HistoryConfig c;
        c.span = b.time().from_seconds(60);
        c.paced_by_host = false;
        return c;
    }
    // Sends `message` and runs the board until the view has taken it: it is applied between
    // two slices. The bound on the wait is only a safety net.
    void command(Socket& s, const std::string& message) {
        s.send(message);
        pollfd w{view->wake_fd(), POLLIN, 0};
        ASSERT_EQ(poll(&w, 1, 20000), 1) << "the view never had " << message;
        std::uint64_t count = 0;
        ASSERT_EQ(read(w.fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
        board.run_for(board.time().tick_period());
    }
};

// The number after "key": in `m`, from `from` on; -1 when there is none.
long long number_in(const std::string& m, const std::string& key, std::size_t from = 0) {
    const auto at = m.find("\"" + key + "\":", from);
    if (at == std::string::npos) return -1;
    return std::stoll(m.substr(at + key.size() + 3));
}

// The page is shown the CPU's registers at the instant the board is put at: those of a board
// that ran straight to that instant, not the present's.
TEST(WebServer, APageThatGoesBackIsShownTheCpuOfThatInstant) {
    PageWithHistory p(PRINTS_THEN_COUNTS_COM_PATH);
    Socket s(p, "http://" + p.host(), p.token());
    s.read();   // hello
    p.board.run_for(p.board.time().from_seconds(0.3));
    // Instants a few instructions apart, one in the middle of the tick's handler or not:
    // each register must be the one of its own instant.
    const vtime base = p.board.time().from_seconds(0.2);
    for (const vtime at : {base, base + 1, base + 7, p.board.time().from_seconds(0.05) + 3}) {
        SCOPED_TRACE("instant " + std::to_string(at));
        p.command(s, "{\"t\":\"goto\",\"at\":" + std::to_string(at) + "}");
        std::string m;
        do m = s.read_until("\"past\":true");
        while (number_in(m, "now") != static_cast<long long>(at));
        Board straight;
        straight.load_com(Board::read_com_file(PRINTS_THEN_COUNTS_COM_PATH));
        straight.run_for(at);
        ASSERT_EQ(straight.now(), at);
        const Cpu& c = straight.cpu();
        const auto cpu = m.find("\"cpu\":{");
        ASSERT_NE(cpu, std::string::npos) << m;
        const std::pair<const char*, Reg> regs[] = {{"ax", Reg::AX}, {"bx", Reg::BX}, {"cx", Reg::CX}, {"dx", Reg::DX},
                                                   {"si", Reg::SI}, {"di", Reg::DI}, {"bp", Reg::BP}, {"sp", Reg::SP},
                                                   {"ds", Reg::DS}, {"es", Reg::ES}, {"ss", Reg::SS}};
        for (const auto& [name, r] : regs) EXPECT_EQ(number_in(m, name, cpu), c.reg16(r)) << name;
        EXPECT_EQ(number_in(m, "cs", cpu), c.cs());
        EXPECT_EQ(number_in(m, "ip", cpu), c.ip());
        EXPECT_EQ(number_in(m, "flags", cpu), c.flags());
        EXPECT_NE(m.find(std::string("\"in_program\":") + (c.cs() == straight.program_segment() ? "true" : "false"), cpu),
                  std::string::npos);
    }
    p.command(s, R"({"t":"now"})");
    const std::string m = s.read_until("\"past\":false");
    EXPECT_EQ(number_in(m, "now"), static_cast<long long>(p.board.now()));
    EXPECT_EQ(number_in(m, "ax", m.find("\"cpu\":{")), p.board.cpu().reg16(Reg::AX));
}

// The SIO1 text of an update: its bytes, and whether they replace what the pane shows.
struct Sio1Update {
    bool replaces = false;
    std::string bytes;
};
Sio1Update sio1_of(const std::string& m) {
    Sio1Update u;
    u.replaces = m.find("\"term1_replaces\":true") != std::string::npos;
    const auto t = m.find("\"term1\":\"");
    if (t != std::string::npos) u.bytes = from_base64(m.substr(t + 9, m.find('"', t + 9) - t - 9));
    return u;
}

// SIO1's pane goes back with the board: what SIO1 had sent by then, in place of what it
// shows; "now" gives it all again. A page that opens in the past is given the same.
TEST(WebServer, SIO1sPaneGoesBackWithTheBoard) {
    PageWithHistory p(SIO1_ECHO_COM_PATH);
    Socket s(p, "http://" + p.host(), p.token());
    s.read();   // hello
    const auto echoed = [&p](const std::string& text) {
        return p.board.run_until(
            [&] {
                std::string out;
                for (const TerminalByte& b : p.board.line_output(1)) out += static_cast<char>(b.byte);
                return out == text;
            },
            p.board.time().from_seconds(1));
    };
    p.board.run_for(p.board.time().from_seconds(0.05));
    p.board.type(1, "ab");
    ASSERT_TRUE(echoed("ab"));
    const vtime between = p.board.now();
    p.board.type(1, "cd");
    ASSERT_TRUE(echoed("abcd"));
    p.board.run_for(p.board.time().from_seconds(0.01));
    p.command(s, "{\"t\":\"goto\",\"at\":" + std::to_string(between) + "}");
    // The update of the move: SIO0's terminal and SIO1's pane both as they were then.
    const std::string back = s.read_until("\"term_replaces\":true");
    EXPECT_TRUE(sio1_of(back).replaces) << back;
    EXPECT_EQ(sio1_of(back).bytes, "ab") << back;
    Socket late(p, "http://" + p.host(), p.token());
    late.read();   // hello
    EXPECT_EQ(sio1_of(late.read_until("\"t\":\"upd\"")).bytes, "ab") << "a page that opens in the past";
    p.command(s, R"({"t":"now"})");
    const std::string now = s.read_until("\"term_replaces\":true");
    EXPECT_TRUE(sio1_of(now).replaces) << now;
    EXPECT_EQ(sio1_of(now).bytes, "abcd") << now;
}

// The program's globals beyond those the page draws by name: by address, a C++ name as its
// source writes it, a number for a small one and the first bytes of a larger one, read from
// the program's memory.
TEST(WebServer, ThePageIsGivenTheProgramsOtherGlobals) {
    PageOnBoard p;
    ASSERT_TRUE(p.exam.run_until_text("ExamSpecial"));
    Socket s(p, "http://" + p.host(), p.token());
    s.read();   // hello
    const std::string m = s.read_until("\"globals\":[");
    const auto globals = m.find("\"globals\":[");
    const std::string list = m.substr(globals, m.find(']', globals) - globals);
    EXPECT_EQ(list.find("\"rx_count\""), std::string::npos) << "drawn by name already: " << list;
    const auto saved_ss = list.find("{\"name\":\"sio_rx_isr_saved_ss\"");
    ASSERT_NE(saved_ss, std::string::npos) << list;
    EXPECT_EQ(number_in(list, "v", saved_ss), p.exam->read_global("sio_rx_isr_saved_ss", 2));
    const std::string banner = "{\"name\":\"(anonymous namespace)::TEXT_BANNER\"";
    const auto at = list.find(banner);
    ASSERT_NE(at, std::string::npos) << list;
    const auto bytes = list.find("\"bytes\":\"", at) + 9;
    const std::string shown = from_base64(list.substr(bytes, list.find('"', bytes) - bytes));
    const auto address = static_cast<std::uint32_t>(number_in(list, "addr", at));
    const auto memory = p.exam->read_memory(segment_base(p.exam->program_segment()) + address, shown.size());
    EXPECT_EQ(shown, std::string(memory.begin(), memory.end()));
    EXPECT_NE(shown.find("ExamSpecial"), std::string::npos) << shown;
}

}  // namespace
