#include "automation/serial_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace exboard {

std::unique_ptr<std::ofstream> SerialLog::open(const std::string& path) {
    if (path.empty()) return nullptr;
    auto f = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    if (!*f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    return f;
}

SerialLog::SerialLog(const std::string& received_path, const std::string& typed_path)
    : received_path_(received_path), typed_path_(typed_path),
      received_(open(received_path)), typed_(open(typed_path)) {}

void SerialLog::received(std::uint8_t byte) {
    if (received_) received_->put(static_cast<char>(byte));
}

void SerialLog::typed(std::uint8_t byte) {
    if (typed_) typed_->put(static_cast<char>(byte));
}

void SerialLog::close_one(std::unique_ptr<std::ofstream>& f, const std::string& path) {
    if (!f) return;
    f->flush();
    const bool ok = static_cast<bool>(*f);
    f->close();
    f.reset();
    if (!ok) throw std::runtime_error("could not write all of " + path);
}

void SerialLog::close() {
    // Both files are closed whatever becomes of the first.
    std::string errors;
    for (auto* pair : {&received_, &typed_}) {
        try {
            close_one(*pair, pair == &received_ ? received_path_ : typed_path_);
        } catch (const std::runtime_error& e) {
            errors += (errors.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    if (!errors.empty()) throw std::runtime_error(errors);
}

}  // namespace exboard
