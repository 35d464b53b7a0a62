void devrelay_placeholder() {}
