#include "board/ports.h"
#include "board/regs.h"
#include "board/sio.h"
#include "board/tick.h"
#include "experiments/shared.h"
#include "runtime/console.h"
#include "runtime/vectors.h"

extern "C" {

// Vector 0x1C as the program found it; put back at the end of the run.
far_ptr saved_tick_vector;

// The program's own logic: set up, the experiments in their fixed order, put back the two
// vectors, say goodbye. Returns the farewell's byte count.
int run_experiments()
{
    board_init();
    saved_tick_vector = get_vector(TICK_VECTOR);
    set_vector(TICK_VECTOR, far_ptr_to(tick_hook));

    run_exam_special();
    run_exam2();
    run_exam2a();

    if (sio_vector_unsaved == 0) {
        set_vector(SIO_VECTOR, saved_sio_vector);
    }
    set_vector(TICK_VECTOR, saved_tick_vector);
    return printf(TEXT_FAREWELL);
}

}
