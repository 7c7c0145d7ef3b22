// Kernel paths against the plain reference loops.
#include <gtest/gtest.h>

#include "kernels.h"

TEST(Kernels, PortablePathIsAlwaysAvailable) {
    EXPECT_TRUE(ondrel::kernels::isa_available(ondrel::kernels::Isa::portable));
}
