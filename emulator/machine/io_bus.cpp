#include "machine/io_bus.h"

namespace exboard {

void IoBus::map(std::uint16_t base, std::uint16_t size, IoDevice* device, std::string name) {
    maps_.push_back({base, size, device, std::move(name)});
}

const IoBus::Mapping* IoBus::find(std::uint16_t port) const {
    for (const auto& m : maps_)
        if (port >= m.base && static_cast<std::uint32_t>(port) < static_cast<std::uint32_t>(m.base) + m.size) return &m;
    return nullptr;
}

const char* IoBus::device_name(std::uint16_t port) const {
    const Mapping* m = find(port);
    return m ? m->name.c_str() : nullptr;
}

std::uint8_t IoBus::read_byte(std::uint16_t port) {
    if (const Mapping* m = find(port)) return m->device->read(static_cast<std::uint16_t>(port - m->base));
    if (report_unmapped_ && reported_.insert(port).second) report_unmapped_(port, false);
    return 0xFF;
}

void IoBus::write_byte(std::uint16_t port, std::uint8_t value, Origin origin) {
    if (const Mapping* m = find(port)) {
        m->device->write(static_cast<std::uint16_t>(port - m->base), value, origin);
        return;
    }
    if (report_unmapped_ && reported_.insert(0x10000u | port).second) report_unmapped_(port, true);
}

std::uint32_t IoBus::in(std::uint16_t port, std::uint8_t size, Origin origin) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(read_byte(static_cast<std::uint16_t>(port + i))) << (8 * i);
    IoAccess a{false, port, size, value, origin};
    for (auto& fn : observers_) fn(a);
    return value;
}

void IoBus::out(std::uint16_t port, std::uint8_t size, std::uint32_t value, Origin origin) {
    // Observed before the devices act on it, so that what the write causes (an LED change, a
    // line's level) comes after it, as it did.
    IoAccess a{true, port, size, value, origin};
    for (auto& fn : observers_) fn(a);
    for (unsigned i = 0; i < size; ++i)
        write_byte(static_cast<std::uint16_t>(port + i), static_cast<std::uint8_t>(value >> (8 * i)), origin);
}

}  // namespace exboard
