"""Shows what the installed engine module offers."""
import orvan_persist

print("orvan_persist", orvan_persist.__version__)
print("schema versions:", ", ".join(orvan_persist.SUPPORTED_SCHEMA_VERSIONS))
print("exported:", ", ".join(orvan_persist.__all__))
methods = [m for m in dir(orvan_persist.Engine) if not m.startswith("_")]
print(f"Engine methods: {len(methods)}")
