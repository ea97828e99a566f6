// Placeholder probe; the launch tests will give it its real work.
int main() { return 0; }
