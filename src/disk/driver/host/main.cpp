#include "disk/driver/host/HostMain.h"

int main(int argc, char** argv)
{
    return zxp::fde::RunDriverHost(argc, argv);
}
