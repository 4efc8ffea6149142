// exboard: the emulated Intel386 EX board running a DOS .COM program under NUVEK.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "machine/board.h"

using namespace exboard;

int main(int argc, char** argv) {
    CLI::App app{"exboard: an emulated Intel386 EX board that runs a .COM program under NUVEK"};
    std::string program;
    app.add_option("program", program, "the .COM program to run")->required();
    CLI11_PARSE(app, argc, argv);

    Board board;
    try {
        board.load_com(Board::read_com_file(program));
    } catch (const LoadError& e) {
        std::fprintf(stderr, "exboard: %s\n", e.what());
        return 2;
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    board.type(input);
    board.on_terminal_byte([](const TerminalByte& b) { std::fputc(b.byte, stdout); std::fflush(stdout); });
    board.run_for(board.time().from_seconds(600));
    return board.exit_status();
}
