// What a page sends: any bytes to the WebSocket message parser, and the same bytes as a
// request target. Refusals are MessageError; anything else escaping, or a crash, is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const exboard::PageCommand c = exboard::parse_page_message(text);
        if (c.kind == exboard::PageCommand::Kind::Type &&
            (c.bytes.empty() || c.bytes.size() > exboard::MAX_TYPED_PER_MESSAGE))
            __builtin_trap();
    } catch (const exboard::MessageError&) {
    }
    // A lab's page: typing for either board stays within that board's ports.
    try {
        const exboard::PageCommand c = exboard::parse_page_message(text, 2, 1);
        if (c.kind == exboard::PageCommand::Kind::Type && (c.board < 1 || c.board > 2 || c.port >= (c.board == 2 ? 1u : 2u)))
            __builtin_trap();
    } catch (const exboard::MessageError&) {
    }
    const exboard::RequestTarget t = exboard::parse_target(text);
    if (t.ok && !exboard::static_file_for(t.path).empty() && t.path.find("..") != std::string::npos) __builtin_trap();
    (void)exboard::json_escape(text);
    (void)exboard::base64(text);
    return 0;
}
