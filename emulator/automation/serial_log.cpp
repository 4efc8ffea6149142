#include "automation/serial_log.h"

#include <stdexcept>

namespace exboard {

std::unique_ptr<OutputFile> SerialLog::open(const std::string& path) {
    if (path.empty()) return nullptr;
    return std::make_unique<OutputFile>(path);
}

SerialLog::SerialLog(const std::string& received_path, const std::string& typed_path)
    : received_(open(received_path)), typed_(open(typed_path)) {}

void SerialLog::received(std::uint8_t byte) {
    if (received_) received_->stream().put(static_cast<char>(byte));
}

void SerialLog::typed(std::uint8_t byte) {
    if (typed_) typed_->stream().put(static_cast<char>(byte));
}

void SerialLog::close() {
    // Both files are closed whatever becomes of the first.
    std::string errors;
    for (auto* file : {&received_, &typed_}) {
        if (!*file) continue;
        try {
            (*file)->close();
        } catch (const std::runtime_error& e) {
            errors += (errors.empty() ? "" : "; ") + std::string(e.what());
        }
        file->reset();
    }
    if (!errors.empty()) throw std::runtime_error(errors);
}

}  // namespace exboard
