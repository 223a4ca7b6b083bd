// A loaded module with a version record of its own, for the version texts'
// test of the library frame.
extern "C" int SorbexVersionProbe() { return 1; }
