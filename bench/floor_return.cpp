// SPDX-License-Identifier: MIT
// floor_return: a C program that only returns, the least one process costs to start.
int main()
{
    return 0;
}
