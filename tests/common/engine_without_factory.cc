// A library in the place of the engine library that lacks its factory.
extern "C" int NotTheEngineFactory() { return 0; }
