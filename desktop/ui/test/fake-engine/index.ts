export * from "./engine";
export * from "./fetch-stub";
export * from "./records";
export * from "./server";
export * from "./playwright-routes";
