/*
 * Turns a serial setting into an open link, choosing the link class by kind and wording the user's
 * message from what the opened link reports.
 */
#include "frontend/port_line.h"

#include "frontend/pty_link.h"
#include "frontend/tcp_link.h"

namespace exboard {

std::unique_ptr<SerialLink> open_serial_link(const SerialSpec& spec, const std::string& whose, std::string* said) {
    const std::string waits = spec.wait ? "; virtual time starts when a client connects" : "";
    switch (spec.kind) {
        case SerialSpec::Kind::Pty: {
            auto pty = std::make_unique<PtyLink>(spec.link, SerialLink::DEFAULT_BUFFER, spec.wait);
            *said = "exboard: " + whose + " on " + pty->device();
            if (!pty->link_path().empty()) *said += " (also " + pty->link_path() + ")";
            if (spec.wait) *said += "; virtual time starts when a terminal program opens it";
            return pty;
        }
        case SerialSpec::Kind::Unix: {
            auto sock = std::make_unique<TcpLink>(TcpLink::UnixSocket{}, spec.link);
            *said = "exboard: " + whose + " on unix socket " + sock->describe() + ", raw bytes" + waits;
            return sock;
        }
        case SerialSpec::Kind::Tcp: {
            // Unlike PtyLink, the socket links are not passed spec.wait; here it only changes the
            // message.
            auto tcp = std::make_unique<TcpLink>(spec.host, spec.port);
            *said = "exboard: " + whose + " on tcp " + tcp->describe() + ", raw bytes" + waits;
            return tcp;
        }
        default: break;
    }
    // Stdio, None and Cable end here; clearing drops any message left from an earlier call.
    said->clear();
    return nullptr;
}

}  // namespace exboard
