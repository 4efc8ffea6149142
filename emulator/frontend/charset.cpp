#include "frontend/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace exboard {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_euc_byte(std::uint8_t b) { return b >= 0xA1 && b <= 0xFE; }

// The length of the UTF-8 sequence that `lead` starts, or 0 when no sequence starts with it.
std::size_t utf8_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;   // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF
}

// Whether `b` may stand at position `index` (1, 2 or 3) of a sequence led by `lead`. The
// second byte's narrower ranges keep out overlong forms, surrogates and code points past
// U+10FFFF, none of which is a character.
bool utf8_continues(std::uint8_t lead, std::size_t index, std::uint8_t b) {
    if (index == 1) {
        switch (lead) {
            case 0xE0: return b >= 0xA0 && b <= 0xBF;
            case 0xED: return b >= 0x80 && b <= 0x9F;
            case 0xF0: return b >= 0x90 && b <= 0xBF;
            case 0xF4: return b >= 0x80 && b <= 0x8F;
            default: break;
        }
    }
    return b >= 0x80 && b <= 0xBF;
}

char32_t utf8_codepoint(const std::uint8_t* s, std::size_t n) {
    if (n == 1) return s[0];
    char32_t cp = s[0] & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (s[i] & 0x3F);
    return cp;
}

}  // namespace

Charset parse_charset(const std::string& name) {
    const std::string n = lower(name);
    if (n == "euc-kr" || n == "euckr") return Charset::EucKr;
    if (n == "raw") return Charset::Raw;
    throw std::invalid_argument("unknown character set '" + name + "' (use euc-kr or raw)");
}

const char* charset_name(Charset charset) {
    return charset == Charset::EucKr ? "euc-kr" : "raw";
}

// ---- iconv --------------------------------------------------------------------------------

namespace detail {

Iconv::Iconv(const char* to, const char* from) : cd_(nullptr) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv_open(\"") + to + "\", \"" + from +
                                 "\") failed: " + std::strerror(errno));
    cd_ = cd;
}

Iconv::~Iconv() {
    if (cd_) iconv_close(static_cast<iconv_t>(cd_));
}

Iconv::Iconv(Iconv&& other) noexcept : cd_(other.cd_) { other.cd_ = nullptr; }

Iconv& Iconv::operator=(Iconv&& other) noexcept {
    if (this != &other) {
        if (cd_) iconv_close(static_cast<iconv_t>(cd_));
        cd_ = other.cd_;
        other.cd_ = nullptr;
    }
    return *this;
}

bool Iconv::convert(const char* in, std::size_t size, std::string& out) {
    // One character of EUC-KR or UTF-8 is at most 4 bytes either way.
    char buffer[16];
    char* inp = const_cast<char*>(in);
    std::size_t in_left = size;
    char* outp = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t r = iconv(static_cast<iconv_t>(cd_), &inp, &in_left, &outp, &out_left);
    if (r == static_cast<std::size_t>(-1) || in_left != 0) {
        // Both encodings are stateless, but a failed call may leave the descriptor
        // half-way; start the next character clean.
        iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, nullptr, nullptr);
        return false;
    }
    out.append(buffer, static_cast<std::size_t>(outp - buffer));
    return true;
}

}  // namespace detail

// ---- line -> screen -------------------------------------------------------------------------

LineDecoder::LineDecoder(Charset charset) : charset_(charset) {
    if (charset_ == Charset::EucKr) iconv_.emplace("UTF-8", "EUC-KR");
}

void LineDecoder::decode(const std::uint8_t* data, std::size_t size, std::string& out) {
    if (charset_ == Charset::Raw) {
        out.append(reinterpret_cast<const char*>(data), size);
        return;
    }
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t b = data[i];
        if (has_pending_) {
            has_pending_ = false;
            if (is_euc_byte(b)) {
                const char pair[2] = {static_cast<char>(pending_), static_cast<char>(b)};
                if (!iconv_->convert(pair, 2, out)) {
                    out += REPLACEMENT_CHARACTER;   // an unassigned pair counts once
                    ++replaced_;
                }
                ++i;
                continue;
            }
            // A lead byte without its trail: replace it alone and read `b` afresh.
            out += REPLACEMENT_CHARACTER;
            ++replaced_;
        }
        if (b < 0x80) {
            std::size_t run = i + 1;
            while (run < size && data[run] < 0x80) ++run;
            out.append(reinterpret_cast<const char*>(data + i), run - i);
            i = run;
        } else if (is_euc_byte(b)) {
            pending_ = b;
            has_pending_ = true;
            ++i;
        } else {
            // 0x80-0xA0 and 0xFF start nothing in EUC-KR. (glibc would turn 0x80-0xA0 into
            // C1 control characters, which a terminal may act on.)
            out += REPLACEMENT_CHARACTER;
            ++replaced_;
            ++i;
        }
    }
}

std::string LineDecoder::decode(const std::string& bytes) {
    std::string out;
    decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
    return out;
}

void LineDecoder::flush(std::string& out) {
    if (!has_pending_) return;
    has_pending_ = false;
    out += REPLACEMENT_CHARACTER;
    ++replaced_;
}

std::string LineDecoder::flush() {
    std::string out;
    flush(out);
    return out;
}

// ---- keyboard -> line ---------------------------------------------------------------------

std::string describe(const RejectedKey& key) {
    char buf[64];
    if (key.why == RejectedKey::Why::NoCode) {
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(key.codepoint));
        return std::string(buf) + " '" + key.bytes + "' has no EUC-KR code";
    }
    std::string hex;
    for (unsigned char c : key.bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", hex.empty() ? "" : " ", c);
        hex += buf;
    }
    return (key.bytes.size() == 1 ? "byte 0x" + hex + " is" : "bytes " + hex + " are") +
           std::string(" not UTF-8");
}

KeyEncoder::KeyEncoder(Charset charset) : charset_(charset) {
    if (charset_ == Charset::EucKr) iconv_.emplace("EUC-KR", "UTF-8");
}

void KeyEncoder::reject(RejectedKey key) {
    ++rejected_total_;
    if (rejected_.size() < MAX_KEPT) rejected_.push_back(std::move(key));
}

void KeyEncoder::encode(const std::uint8_t* data, std::size_t size, std::string& out) {
    if (charset_ == Charset::Raw) {
        out.append(reinterpret_cast<const char*>(data), size);
        return;
    }
    // The sequence being gathered lives in pending_ (at most 4 bytes); everything else is
    // looked at straight from `data`.
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t b = data[i];
        if (!pending_.empty()) {
            const auto lead = static_cast<std::uint8_t>(pending_[0]);
            if (!utf8_continues(lead, pending_.size(), b)) {
                reject({RejectedKey::Why::NotUtf8, 0, pending_});
                pending_.clear();
                continue;   // `b` is read afresh
            }
            pending_ += static_cast<char>(b);
            ++i;
            if (pending_.size() == utf8_length(lead)) {
                if (!iconv_->convert(pending_.data(), pending_.size(), out)) {
                    const auto* s = reinterpret_cast<const std::uint8_t*>(pending_.data());
                    reject({RejectedKey::Why::NoCode, utf8_codepoint(s, pending_.size()), pending_});
                }
                pending_.clear();
            }
            continue;
        }
        if (b < 0x80) {
            std::size_t run = i + 1;
            while (run < size && data[run] < 0x80) ++run;
            out.append(reinterpret_cast<const char*>(data + i), run - i);
            i = run;
            continue;
        }
        if (utf8_length(b) == 0) {
            reject({RejectedKey::Why::NotUtf8, 0, std::string(1, static_cast<char>(b))});
        } else {
            pending_ = static_cast<char>(b);
        }
        ++i;
    }
}

std::string KeyEncoder::encode(const std::string& typed) {
    std::string out;
    encode(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size(), out);
    return out;
}

void KeyEncoder::flush() {
    if (pending_.empty()) return;
    reject({RejectedKey::Why::NotUtf8, 0, pending_});
    pending_.clear();
}

std::vector<RejectedKey> KeyEncoder::take_rejected() {
    std::vector<RejectedKey> taken;
    taken.swap(rejected_);
    return taken;
}

}  // namespace exboard
