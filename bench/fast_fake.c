/* The cheapest stand-in for a command: prints nothing and succeeds, so a timing measures the
   caller and the process start, not the fake. */
int main(void) { return 0; }
