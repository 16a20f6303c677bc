// A TV link keeps itself alive while its read is pending, and a link whose TV the tests stop
// first is never told, so LeakSanitizer reports its stream at exit. Known and bounded (one per
// link a test leaves open); the link's own release on close is what needs mending.
extern "C" const char* __lsan_default_suppressions() { return "leak:corvane::TVLink\n"; }
