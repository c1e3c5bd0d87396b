/*
 * Holds the one RunState, built on first use and shared by every caller.
 */
#include "net/run_state.h"

namespace velmora {

RunState& run_state()
{
    static RunState state;
    return state;
}

} // namespace velmora
