# The source folders under src/ and, for each, the folders its files may include. Every
# folder may include itself. The graph has no cycle: retrieval reads the store, never the
# reverse; the engine reaches the local model server's client, never retrieval; the cloud
# clients share one request path that names no other folder.
set(QUORVANE_LAYER_DEPS_common "")
set(QUORVANE_LAYER_DEPS_credentials common)
set(QUORVANE_LAYER_DEPS_crypto common)
set(QUORVANE_LAYER_DEPS_db common credentials crypto)
set(QUORVANE_LAYER_DEPS_rag common db)
set(QUORVANE_LAYER_DEPS_ollama common)
set(QUORVANE_LAYER_DEPS_cloud common)
set(QUORVANE_LAYER_DEPS_claude common cloud)
set(QUORVANE_LAYER_DEPS_openai common cloud)
set(QUORVANE_LAYER_DEPS_google common cloud)
set(QUORVANE_LAYER_DEPS_engine common ollama)
set(QUORVANE_LAYER_DEPS_export common db)
set(QUORVANE_LAYER_DEPS_lib common credentials crypto db rag ollama cloud claude openai google engine export)
set(QUORVANE_LAYER_DEPS_shell common lib)
set(QUORVANE_LAYERS common credentials crypto db rag ollama cloud claude openai google engine export lib shell)
