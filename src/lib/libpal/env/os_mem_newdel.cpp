// tracked global allocator: replaced by the platform layer
