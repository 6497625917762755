/*
 * Passes the command line to run_server, whose result becomes the exit status.
 */
#include "server.h"

int main(int argc, char** argv)
{
    return run_server(argc, argv);
}
