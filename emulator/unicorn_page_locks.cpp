// Linked into libexboard_unicorn.so ahead of Unicorn 2.0.1's own archive, whose definitions of
// these two functions the build makes weak (emulator/CMakeLists.txt), so that ours are the ones
// every caller inside Unicorn reaches.
//
// Why: in Unicorn 2.0.1, every guest store into a 4 KiB page that also holds translated code
// goes through page_collection_lock(): it allocates a tree, walks the list of every block
// translated on the page to add the pages each one spans, and frees it all again in
// page_collection_unlock(). The collection exists to take page locks for QEMU's threads, but
// Unicorn runs one thread and its page locks do nothing, and the callers use the collection
// only to hand it back to page_collection_unlock(). A .COM keeps its code and its variables in
// the same page, so for EXAM.COM this walk was over a third of the host's time. Unicorn's own
// later releases make the two functions do nothing in the same way.
//
// What still happens on such a store, unchanged: Unicorn looks up the written bytes against
// the page's code and throws away the blocks translated from them (self-modifying code keeps
// working; tests/bad_programs_test.cpp runs programs that write over their own code).

#include <cstdint>

struct uc_struct;
struct page_collection;

extern "C" {

page_collection* page_collection_lock_x86_64(uc_struct*, std::uint64_t, std::uint64_t) { return nullptr; }

void page_collection_unlock_x86_64(page_collection*) {}

}
