#include "session/session.h"

int main(int argc, char** argv)
{
    session_main(argc, argv);
}
