/*
 * Throws the index-out-of-bounds Fault, naming the length before the index.
 */
#include "common/error.h"

namespace quelvane {

void fault_index(std::size_t index, std::size_t len) {
    // Throwing is required because the header declares this function [[noreturn]].
    throw Fault("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                std::to_string(index));
}

}  // namespace quelvane
