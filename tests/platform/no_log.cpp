// A libRZ_Log that exports no RZLogEx under either name: the plug-in must still load beside it,
// and its lines are dropped.
__attribute__((visibility("default"))) int RZLogVersion() { return 0; }
