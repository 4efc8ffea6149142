// The board's I/O address space. Devices are mapped at a base and see offsets; a 16-bit
// access is two byte accesses (port, then port + 1), as on the 386 EX's 8-bit peripherals.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace exboard {

// Who made an access. Devices may ignore it; the UART carries it along with a transmitted
// byte so that the terminal can tell the console service's output from the program's own.
enum class Origin : std::uint8_t { Program, Console };

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual std::uint8_t read(std::uint16_t offset) = 0;
    virtual void write(std::uint16_t offset, std::uint8_t value, Origin origin) = 0;
};

struct IoAccess {
    bool write;
    std::uint16_t port;
    std::uint8_t size;    // 1, 2 or 4, as the instruction did it
    std::uint32_t value;
    Origin origin;
};

class IoBus {
public:
    void map(std::uint16_t base, std::uint16_t size, IoDevice* device, std::string name);

    std::uint32_t in(std::uint16_t port, std::uint8_t size, Origin origin = Origin::Program);
    void out(std::uint16_t port, std::uint8_t size, std::uint32_t value, Origin origin = Origin::Program);

    // Called after every access, with the value read or written.
    void add_observer(std::function<void(const IoAccess&)> fn) { observers_.push_back(std::move(fn)); }
    // Called once per port that no device answers (reads give 0xFF, writes are ignored).
    void set_unmapped_reporter(std::function<void(std::uint16_t port, bool write)> fn) { report_unmapped_ = std::move(fn); }
    const char* device_name(std::uint16_t port) const;

private:
    struct Mapping { std::uint16_t base; std::uint16_t size; IoDevice* device; std::string name; };
    const Mapping* find(std::uint16_t port) const;
    std::uint8_t read_byte(std::uint16_t port);
    void write_byte(std::uint16_t port, std::uint8_t value, Origin origin);

    std::vector<Mapping> maps_;
    std::vector<std::function<void(const IoAccess&)>> observers_;
    std::function<void(std::uint16_t, bool)> report_unmapped_;
    std::set<std::uint32_t> reported_;
};

}  // namespace exboard
