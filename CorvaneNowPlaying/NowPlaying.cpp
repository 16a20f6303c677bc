// A plain C entry point that does nothing and returns 0.
extern "C" int corvane_now_playing(void) { return 0; }
