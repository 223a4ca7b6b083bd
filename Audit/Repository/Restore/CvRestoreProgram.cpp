// cvrestore: the restore utility's program.
#include "CvRestore.h"

int main(int argc, char* argv[]) { return CvRestoreMain(argc, argv); }
