export * from "./account";
export * from "./scripted";
export * from "./tolvd";
