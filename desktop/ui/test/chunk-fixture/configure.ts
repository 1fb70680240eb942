// A page of its own: without code of its own the bundler would merge it with the shared chunks.
export const page = "configure";
export * from "./controls";
