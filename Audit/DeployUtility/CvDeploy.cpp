// cvdeploy: deploys and removes the system's agents and server components
// on one machine, switches it between standby and live, and tells a
// collection agent to collect now.
#include "DeployModes.h"

int main(int argc, char* argv[]) { return CvDeployMain(argc, argv); }
