// The serial log: the raw bytes of the line, both ways, in two files.
//   --serial-log-file FILE         what the terminal received from the board, byte for byte,
//                                  in the order it arrived (the same file Wokwi's CLI writes)
//   --serial-input-log-file FILE   what was typed on the line, byte for byte, in the order the
//                                  frames reached the UART
// Nothing is added or converted (EUC-KR stays EUC-KR, CR LF stays CR LF); the times and the
// path each byte took are in the trace (kind uart).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "automation/output_file.h"
#include "board/board.h"

namespace exboard {

class SerialLog {
public:
    // Either path may be empty (that direction is not logged). Throws std::runtime_error
    // naming a file that cannot be opened.
    SerialLog(const std::string& received_path, const std::string& typed_path);
    void received(std::uint8_t byte);
    void typed(std::uint8_t byte);
    // Flushes and closes both; throws std::runtime_error naming each file that could not be
    // written and why.
    void close();

private:
    static std::unique_ptr<OutputFile> open(const std::string& path);
    std::unique_ptr<OutputFile> received_, typed_;
};

}  // namespace exboard
