#include "text/charset.h"
#include "text/ascii.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace exboard {

Charset parse_charset(const std::string& name) {
    const std::string n = ascii_lower(name);
    if (n == "euc-kr" || n == "euckr") return Charset::EucKr;
    if (n == "raw") return Charset::Raw;
    throw std::invalid_argument("unknown character set '" + name + "' (use euc-kr or raw)");
}

const char* charset_name(Charset charset) {
    return charset == Charset::EucKr ? "euc-kr" : "raw";
}

// ---- UTF-8 ------------------------------------------------------------------------------------

std::size_t utf8_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;   // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF
}

// The second byte's narrower ranges keep out overlong forms, surrogates and code points past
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

Utf8Step utf8_step(const std::uint8_t* s, std::size_t n) {
    const std::size_t len = utf8_length(s[0]);
    if (len == 0) return {false, 1, 0};
    std::size_t k = 1;
    while (k < len && k < n && utf8_continues(s[0], k, s[k])) ++k;
    if (k < len) return {false, k, 0};
    return {true, len, utf8_codepoint(s, len)};
}

bool is_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(s + i, text.size() - i);
        if (!step.ok) return false;
        i += step.length;
    }
    return true;
}

std::string not_utf8(const std::string& bytes) {
    char buf[8];
    std::string hex;
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", hex.empty() ? "" : " ", c);
        hex += buf;
    }
    return (bytes.size() == 1 ? "byte 0x" + hex + " is" : "bytes " + hex + " are") + std::string(" not UTF-8");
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

EucKr::EucKr() : to_utf8_("UTF-8", "EUC-KR"), from_utf8_("EUC-KR", "UTF-8") {}

bool EucKr::to_utf8(std::uint8_t lead, std::uint8_t trail, std::string& out) {
    const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    return to_utf8_.convert(pair, 2, out);
}

bool EucKr::from_utf8(const char* utf8, std::size_t size, std::string& out) {
    return from_utf8_.convert(utf8, size, out);
}

// ---- line -> screen -------------------------------------------------------------------------

LineDecoder::LineDecoder(Charset charset) : charset_(charset) {
    if (charset_ == Charset::EucKr) euckr_.emplace();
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
            if (is_euckr_byte(b)) {
                if (!euckr_->to_utf8(pending_, b, out)) {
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
        } else if (is_euckr_byte(b)) {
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
    return not_utf8(key.bytes);
}

KeyEncoder::KeyEncoder(Charset charset) : charset_(charset) {
    if (charset_ == Charset::EucKr) euckr_.emplace();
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
                if (!euckr_->from_utf8(pending_.data(), pending_.size(), out)) {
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

// ---- whole texts --------------------------------------------------------------------------------

EncodedText encode_euckr(const std::string& utf8) {
    EncodedText r;
    EucKr euckr;
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    for (std::size_t i = 0; i < utf8.size();) {
        if (s[i] < 0x80) {
            r.bytes += static_cast<char>(s[i++]);
            continue;
        }
        Utf8Step step = utf8_step(s + i, utf8.size() - i);
        if (!step.ok) {
            // The whole run of bytes that are no UTF-8, up to the next character.
            std::size_t end = i + step.length;
            while (end < utf8.size() && !(step = utf8_step(s + end, utf8.size() - end)).ok) end += step.length;
            r.rejected = RejectedKey{RejectedKey::Why::NotUtf8, 0, utf8.substr(i, end - i)};
            r.at = i;
            return r;
        }
        if (!euckr.from_utf8(utf8.data() + i, step.length, r.bytes)) {
            r.rejected = RejectedKey{RejectedKey::Why::NoCode, step.codepoint, utf8.substr(i, step.length)};
            r.at = i;
            return r;
        }
        i += step.length;
    }
    return r;
}

std::string decode_euckr(const std::string& bytes) {
    LineDecoder d(Charset::EucKr);
    std::string out = d.decode(bytes);
    d.flush(out);
    return out;
}

}  // namespace exboard
