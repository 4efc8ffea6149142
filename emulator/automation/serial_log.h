// The serial log: the raw bytes of the line, both ways, in two files.
//   --serial-log-file FILE         what the terminal received from the board, byte for byte,
//                                  in the order it arrived (the same file Wokwi's CLI writes)
//   --serial-input-log-file FILE   what was typed on the line, byte for byte, in the order the
//                                  frames reached the UART
// Nothing is added or converted (EUC-KR stays EUC-KR, CR LF stays CR LF); the times and the
// path each byte took are in the trace (kind uart).
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "board/board.h"

namespace exboard {

class SerialLog {
public:
    // Either path may be empty (that direction is not logged). Throws std::runtime_error
    // naming a file that cannot be opened.
    SerialLog(const std::string& received_path, const std::string& typed_path);
    void received(std::uint8_t byte);
    void typed(std::uint8_t byte);
    // Flushes and closes; throws std::runtime_error naming a file that could not be written.
    void close();

private:
    static std::unique_ptr<std::ofstream> open(const std::string& path);
    static void close_one(std::unique_ptr<std::ofstream>& f, const std::string& path);
    std::string received_path_, typed_path_;
    std::unique_ptr<std::ofstream> received_, typed_;
};

}  // namespace exboard
